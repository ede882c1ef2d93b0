#include "plot/seriesstore.h"
#include "view/plotpane.h"

#include "watchdog.h"

#include <QApplication>
#include <QComboBox>
#include <QDateTime>
#include <QListWidget>
#include <QStandardItemModel>
#include <QTest>
#include <QToolButton>
#include <QWheelEvent>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>

using namespace qrl;

namespace {

// A fixed start in milliseconds since the epoch, so that expected ranges do not depend on when the
// test runs.
constexpr qint64 kStartMs = 1'800'000'000'000;

// Three slowly varying readings a second for `seconds`, from kStartMs.
void feed(SeriesStore &store, int seconds, int from = 0) {
  // A later call can carry on where the last one stopped: feed(store, 10, 1200) adds seconds 1200
  // to 1209.
  for (int s = from; s < from + seconds; ++s) {
    // The order of the names matters: T becomes series 0, RH series 1 and V series 2, and the
    // tests use these numbers for colours and legend rows.
    const QByteArray line = "T=" + QByteArray::number(20 + 2 * std::sin(s / 30.0)) +
                            " RH=" + QByteArray::number(30 + 10 * std::cos(s / 45.0)) +
                            " V=" + QByteArray::number(25 + s % 7) + "\r\n";
    store.received(line, kStartMs + s * 1000LL);
  }
}

int pixelsOf(const QImage &image, QColor colour) {
  // rgb() has full alpha and the match is exact, so pixels blended at a smoothed edge are not
  // counted.
  const QRgb wanted = colour.rgb();
  int count = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      count += image.pixel(x, y) == wanted;
  return count;
}

// A colour as a reader with no red, green or blue cones sees it (Machado et al.
// 2009, full severity), in CIE L*a*b*, where a distance of 10 is plain to see.
std::array<double, 3> seenLab(QColor colour, int missingCone) {
  // The first index is the missing cone: 0 red, 1 green, 2 blue. Each row adds up to about 1,
  // which leaves white and greys as they are.
  static const double kSimulation[3][3][3] = {{{0.152286, 1.052583, -0.204868},
                                               {0.114503, 0.786281, 0.099216},
                                               {-0.003882, -0.048116, 1.051998}},
                                              {{0.367322, 0.860646, -0.227968},
                                               {0.280085, 0.672501, 0.047413},
                                               {-0.011820, 0.042940, 0.968881}},
                                              {{1.255528, -0.076749, -0.178779},
                                               {-0.078411, 0.930809, 0.147602},
                                               {0.004733, 0.691367, 0.303900}}};
  // The matrices work on linear light, so the sRGB curve is undone first: 0.5 becomes about 0.214.
  auto linear = [](double c) {
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
  };
  const double in[3] = {linear(colour.redF()), linear(colour.greenF()), linear(colour.blueF())};
  double rgb[3];
  for (int r = 0; r < 3; ++r) {
    const auto &row = kSimulation[missingCone][r];
    // Strong colours can leave the range. Pure green with cone 0 gives 1.053 for red and -0.048
    // for blue, which become 1 and 0.
    rgb[r] = std::clamp(row[0] * in[0] + row[1] * in[1] + row[2] * in[2], 0.0, 1.0);
  }
  // Dividing by the white point makes white come out at about 1 for x, y and z, and so at L* 100
  // with a* and b* near 0.
  const double x = (0.4124 * rgb[0] + 0.3576 * rgb[1] + 0.1805 * rgb[2]) / 0.95047;
  const double y = 0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2];
  const double z = (0.0193 * rgb[0] + 0.1192 * rgb[1] + 0.9505 * rgb[2]) / 1.08883;
  auto f = [](double t) {
    // The straight part serves near black, where a cube root is too steep. Both parts give 24/116
    // at 216/24389, so there is no jump.
    return t > 216.0 / 24389 ? std::cbrt(t) : (24389.0 / 27 * t + 16) / 116;
  };
  return {116 * f(y) - 16, 500 * (f(x) - f(y)), 200 * (f(y) - f(z))};
}

} // namespace

class TestPlotPane : public QObject {
  Q_OBJECT
private slots:
  void eachShownSeriesDrawnInItsColour();
  void windowFollowsDataUntilPaused();
  void dragPansAndPausesWheelZooms();
  void pointingNamesTheNearestPoint();
  void fullHistoryDrawsAsAShortOne();
  void shortDataFillsTheWidth();
  void anyValuesDrawInBoundedTime_data();
  void anyValuesDrawInBoundedTime();
  void wheelZoomStaysWithinTheStore();
  void coloursApartForColourBlindReaders();
  void seriesOfDifferentUnitsInStrips();
  void wheelZoomsAboutThePointerFollowReturns();
  void followInEverythingGrowsAgain();
  void manyStripsInLittleRoomDrawInBoundedTime();
  void manyStripsLeaveTheTimeLabelsInThePane();
  void lineToAFarPointKeepsItsSlope();
};

void TestPlotPane::eachShownSeriesDrawnInItsColour() {
  SeriesStore store;
  feed(store, 300);
  PlotPane pane(&store);
  pane.resize(700, 400);
  pane.refresh();
  // The legend has one row per series in the order they were first seen, and row i goes with
  // seriesColour(i).
  QCOMPARE(pane.legend()->count(), 3);
  QCOMPARE(pane.legend()->item(1)->text(), QStringLiteral("RH"));
  // grab() renders a widget that was never shown, so this needs no window on the screen.
  const QImage all = pane.canvas()->grab().toImage();
  for (int i = 0; i < 3; ++i)
    QVERIFY2(pixelsOf(all, seriesColour(i)) > 100, qPrintable(QString::number(i)));
  // Unticking RH in the legend takes its curve away and leaves the others.
  pane.legend()->item(1)->setCheckState(Qt::Unchecked);
  const QImage two = pane.canvas()->grab().toImage();
  // Exactly 0, so nothing else on the canvas, such as grid or text, may use this colour.
  QCOMPARE(pixelsOf(two, seriesColour(1)), 0);
  QVERIFY(pixelsOf(two, seriesColour(0)) > 100);
  QVERIFY(pixelsOf(two, seriesColour(2)) > 100);
  // The picture saved holds the legend's colours too, under a line that says
  // whose readings they are and when.
  const QImage saved = pane.plotImage(QStringLiteral("site"));
  QVERIFY(saved.width() > two.width());
  QVERIFY(saved.height() > pane.plotImage({}).height());
  // RH is still unticked and has no curve, so these pixels can only come from the legend part of
  // the picture.
  QVERIFY(pixelsOf(saved, seriesColour(1)) > 0);
  const auto [from, to] = pane.canvas()->visibleRange();
  auto local = [](qint64 ms) {
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
  };
  QCOMPARE(pane.imageCaption(QStringLiteral("site")),
           QStringLiteral("site, %1 to %2").arg(local(from), local(to)));
}

void TestPlotPane::windowFollowsDataUntilPaused() {
  SeriesStore store;
  feed(store, 1200);
  PlotPane pane(&store);
  pane.resize(600, 300);
  // 1200 readings from second 0 end at second 1199.
  const qint64 last = kStartMs + 1199 * 1000;
  // 10 min by default, then each window choice, ending at the newest point.
  QCOMPARE(pane.canvas()->visibleRange(), std::make_pair(last + 1 - 600'000, last + 1));
  pane.setWindowIndex(0);
  QCOMPARE(pane.canvas()->visibleRange(), std::make_pair(last + 1 - 60'000, last + 1));
  // Index 3 shows everything, so the range starts at the first point instead of a fixed span
  // before the end.
  pane.setWindowIndex(3);
  QCOMPARE(pane.canvas()->visibleRange(), std::make_pair(kStartMs, last + 1));
  pane.setWindowIndex(0);
  feed(store, 10, 1200);
  QCOMPARE(pane.canvas()->visibleRange().second, last + 10'000 + 1);
  // Paused, the view stays while the data keeps coming.
  pane.setPaused(true);
  feed(store, 10, 1210);
  QCOMPARE(pane.canvas()->visibleRange().second, last + 10'000 + 1);
  // Pausing holds the view only; the store goes on taking readings.
  QCOMPARE(store.lastTimeMs(), last + 20'000);
  pane.setPaused(false);
  // Resuming catches up at once, without waiting for another reading.
  QCOMPARE(pane.canvas()->visibleRange().second, last + 20'000 + 1);
}

void TestPlotPane::dragPansAndPausesWheelZooms() {
  SeriesStore store;
  feed(store, 1200);
  PlotPane pane(&store);
  pane.resize(600, 300);
  pane.show();
  // The middle is taken only after this, when the layout has given the canvas its size on screen.
  QVERIFY(QTest::qWaitForWindowExposed(&pane));
  PlotCanvas *canvas = pane.canvas();
  const auto before = canvas->visibleRange();
  const QPoint middle = canvas->rect().center();
  QTest::mousePress(canvas, Qt::LeftButton, {}, middle);
  QTest::mouseMove(canvas, middle + QPoint(100, 0));
  QTest::mouseRelease(canvas, Qt::LeftButton, {}, middle + QPoint(100, 0));
  // Dragged right: the view looks back, and stops following.
  QVERIFY(pane.paused());
  const auto panned = canvas->visibleRange();
  QVERIFY(panned.second < before.second);
  // A drag moves both ends by the same amount and leaves the width alone.
  QCOMPARE(panned.second - panned.first, before.second - before.first);
  feed(store, 5, 1200);
  // These readings would have moved a following view on by 5 s.
  QCOMPARE(canvas->visibleRange(), panned);
  // A notch forward zooms in by a quarter.
  QWheelEvent wheel(QPointF(middle), canvas->mapToGlobal(QPointF(middle)), {}, {0, 120},
                    Qt::NoButton, {}, Qt::NoScrollPhase, false);
  QApplication::sendEvent(canvas, &wheel);
  const auto zoomed = canvas->visibleRange();
  // One notch in divides the width by 1.25: 600,000 ms become 480,000. The 1 ms allows for
  // rounding.
  QVERIFY(qAbs(zoomed.second - zoomed.first - (panned.second - panned.first) * 4 / 5) <= 1);
  // The pointer is in the middle, so both ends move inwards; zooming about one edge would leave
  // that end where it was.
  QVERIFY(zoomed.first > panned.first && zoomed.second < panned.second);
}

void TestPlotPane::pointingNamesTheNearestPoint() {
  SeriesStore store;
  store.received("T=21.5\r\n", kStartMs);
  store.received("T=22.5\r\n", kStartMs + 30'000);
  PlotPane pane(&store);
  pane.resize(600, 300);
  pane.setWindowIndex(0);
  const QImage image = pane.canvas()->grab().toImage();
  // The pixel of the curve furthest right is the newest point.
  QPoint newest(-1, -1);
  // Rows are scanned from the top and x must grow, so within the rightmost column the highest
  // pixel is kept.
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixel(x, y) == seriesColour(0).rgb() && x > newest.x())
        newest = {x, y};
  QVERIFY(newest.x() > 0);
  const QString text = pane.canvas()->pointNear(newest);
  QVERIFY2(text.startsWith(QStringLiteral("T = 22.5 at ")), qPrintable(text));
  // Same column, but near the top edge: a point that matches in time alone is too far away to be
  // named.
  QVERIFY(pane.canvas()->pointNear(QPoint(newest.x(), 2)).isEmpty());
}

void TestPlotPane::fullHistoryDrawsAsAShortOne() {
  // A full series over "Everything" still draws: one low/high pair per column
  // keeps the spike that a plain sample of the points would miss.
  SeriesStore store;
  // Points are 10 ms apart and only number 54321 is not 0. The test means something only while
  // kMaxPoints is larger than that.
  for (qint64 i = 0; i < SeriesStore::kMaxPoints; ++i)
    store.received("x=" + QByteArray::number(i == 54321 ? 100 : 0) + "\n", kStartMs + i * 10);
  PlotPane pane(&store);
  pane.resize(500, 300);
  pane.setWindowIndex(3);
  const QImage image = pane.canvas()->grab().toImage();
  // The spike reaches the top margin's row: the y range holds 0 and 100.
  int top = image.height();
  // The break leaves the inner loop only; the changed top then ends the outer one, so top is the
  // first row with curve in it.
  for (int y = 0; y < image.height() && top == image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixel(x, y) == seriesColour(0).rgb()) {
        top = y;
        break;
      }
  // If no curve pixel was found, top is still the full height and this fails.
  QVERIFY(top < image.height() / 4);
}

void TestPlotPane::shortDataFillsTheWidth() {
  // Five seconds of readings in "Last 10 min": the axis spans the readings, not the window.
  SeriesStore store;
  feed(store, 5);
  PlotPane pane(&store);
  pane.resize(600, 300);
  QCOMPARE(pane.canvas()->visibleRange(), std::make_pair(kStartMs, kStartMs + 4000 + 1));
  const QImage image = pane.canvas()->grab().toImage();
  // These start crossed over, so an image without the curve gives a negative width and fails
  // below.
  int left = image.width(), right = -1;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixel(x, y) == seriesColour(0).rgb()) {
        left = std::min(left, x);
        right = std::max(right, x);
      }
  QVERIFY2(right - left > image.width() / 2, qPrintable(QString::number(right - left)));
  // Once they cover the window, it follows them as before.
  feed(store, 700, 5);
  QCOMPARE(pane.canvas()->visibleRange().second - pane.canvas()->visibleRange().first, 600'000);
}

void TestPlotPane::anyValuesDrawInBoundedTime_data() {
  QTest::addColumn<QList<double>>("values");
  // Doubles this large are 2 apart, so 1e16 + 1 is 1e16 again. An axis loop that adds a step of 1
  // would never move on.
  QTest::newRow("1e16 and 1e16+2") << QList<double>{1e16, 1e16 + 2};
  QTest::newRow("1e300 and the next double")
      << QList<double>{1e300, std::nextafter(1e300, DBL_MAX)};
  QTest::newRow("equal") << QList<double>{21.5, 21.5, 21.5};
  // The span is 0, and widening it by a fixed amount does nothing: -1e300 + 1 is still -1e300.
  QTest::newRow("equal huge") << QList<double>{-1e300, -1e300};
  // This is the smallest double above 0; half of it rounds to 0.
  QTest::newRow("equal tiniest") << QList<double>{5e-324, 5e-324};
  QTest::newRow("single point") << QList<double>{7};
  QTest::newRow("zero and -0") << QList<double>{0.0, -0.0};
  QTest::newRow("around 0") << QList<double>{-1e-300, 0.0, 1e-300};
  QTest::newRow("tiny around 1") << QList<double>{1, std::nextafter(1.0, 2.0)};
  // The difference of these two overflows to infinity, so a span cannot be had by plain
  // subtraction.
  QTest::newRow("widest") << QList<double>{-DBL_MAX, DBL_MAX};
  QTest::newRow("largest beside small") << QList<double>{DBL_MAX, 1, -DBL_MAX, 0};
}

void TestPlotPane::anyValuesDrawInBoundedTime() {
  QFETCH(QList<double>, values);
  SeriesStore store;
  qint64 t = kStartMs;
  // 17 significant digits bring every finite double back exactly, so neighbouring values stay
  // different after parsing.
  for (double value : values)
    store.received("x=" + QByteArray::number(value, 'g', 17) + "\r\n", t += 1000);
  // Makes sure no value was refused by the parser, or the drawing below would test less than the
  // row says.
  QCOMPARE(qsizetype(store.series().at(0).points.size()), values.size());
  PlotPane pane(&store);
  pane.resize(600, 300);
  // A loop that never ends would reach no check, so the 20 s limit is set before any drawing and
  // covers all windows of the row.
  const Watchdog watchdog(std::chrono::seconds(20), QTest::currentDataTag());
  for (int window = 0; window < int(PlotPane::windowSpansMs().size()); ++window) {
    pane.setWindowIndex(window);
    const QImage image = pane.canvas()->grab().toImage();
    QVERIFY(pixelsOf(image, seriesColour(0)) > 0);
    // Hit testing has to cope with the same values. The answers do not matter here, only that each
    // call returns.
    for (int x = 0; x < pane.canvas()->width(); x += 7)
      pane.canvas()->pointNear(QPoint(x, pane.canvas()->height() / 2));
  }
}

void TestPlotPane::wheelZoomStaysWithinTheStore() {
  SeriesStore store;
  feed(store, 1200);
  PlotPane pane(&store);
  pane.resize(600, 300);
  pane.setWindowIndex(3);
  PlotCanvas *canvas = pane.canvas();
  const auto whole = canvas->visibleRange();
  // Sends the notches one by one, positive to zoom in and negative to zoom out, and returns the
  // width of the range afterwards.
  auto turn = [&](int notches) {
    const QPoint middle = canvas->rect().center();
    for (int i = 0; i < std::abs(notches); ++i) {
      QWheelEvent wheel(QPointF(middle), canvas->mapToGlobal(QPointF(middle)), {},
                        {0, notches > 0 ? 120 : -120}, Qt::NoButton, {}, Qt::NoScrollPhase, false);
      QApplication::sendEvent(canvas, &wheel);
    }
    const auto [from, to] = canvas->visibleRange();
    return to - from;
  };
  // Far out: never wider than all there is; far in: never narrower than a second.
  QCOMPARE(turn(-200), whole.second - whole.first);
  // From 1,199,001 ms about 32 notches reach the limit; the rest of the 200 must leave the width
  // at exactly 1000.
  QCOMPARE(turn(200), 1000);
  // One notch out multiplies by 1.25. The surplus notches were not saved up, or this one would not
  // show.
  QCOMPARE(turn(-1), 1250);
}

void TestPlotPane::coloursApartForColourBlindReaders() {
  constexpr int kDistinct = 8; // the colours a reader is asked to tell apart
  // 8 colours make 28 pairs, and each pair is compared once for each of the three cones.
  for (int cone = 0; cone < 3; ++cone)
    for (int a = 0; a < kDistinct; ++a)
      for (int b = a + 1; b < kDistinct; ++b) {
        const auto p = seenLab(seriesColour(a), cone), q = seenLab(seriesColour(b), cone);
        // The plain straight-line distance in L*a*b*, lightness included, so two colours of like
        // hue may differ by brightness alone.
        const double distance = std::hypot(p[0] - q[0], p[1] - q[1], p[2] - q[2]);
        QVERIFY2(distance >= 10,
                 qPrintable(QStringLiteral("cone %1: colours %2 and %3 are %4 apart")
                                .arg(cone)
                                .arg(a)
                                .arg(b)
                                .arg(distance)));
      }
}

namespace {

// The rows where a colour is drawn: first and last, or (-1, -1).
std::pair<int, int> rowsOf(const QImage &image, QColor colour) {
  int top = -1, bottom = -1;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      if (image.pixel(x, y) == colour.rgb()) {
        if (top < 0)
          top = y;
        bottom = y;
        break;
      }
  return {top, bottom};
}

void turnWheel(PlotCanvas *canvas, QPoint at, int notches) {
  QWheelEvent wheel(QPointF(at), canvas->mapToGlobal(QPointF(at)), {}, {0, 120 * notches},
                    Qt::NoButton, {}, Qt::NoScrollPhase, false);
  QApplication::sendEvent(canvas, &wheel);
}

} // namespace

void TestPlotPane::seriesOfDifferentUnitsInStrips() {
  // A temperature, a humidity and a battery: on one axis the battery is a flat line.
  SeriesStore store;
  for (int s = 0; s < 300; ++s)
    store.received("T=" + QByteArray::number(21 + 0.5 * std::sin(s / 20.0)) +
                       " RH=" + QByteArray::number(45 + 3 * std::cos(s / 30.0)) +
                       "% V=" + QByteArray::number(12.6 + 0.02 * std::sin(s / 25.0)) + "V\r\n",
                   kStartMs + s * 1000LL);
  PlotPane pane(&store);
  pane.resize(700, 500);
  pane.refresh();
  QCOMPARE(pane.legend()->item(0)->text(), QStringLiteral("T"));
  QCOMPARE(pane.legend()->item(1)->text(), QStringLiteral("RH [%]"));
  QCOMPARE(pane.legend()->item(2)->text(), QStringLiteral("V [V]"));
  QImage image = pane.canvas()->grab().toImage();
  QVERIFY(pane.canvas()->showsStrips());
  QCOMPARE(pane.layoutSelector()->currentText(), QStringLiteral("One strip per series"));
  // Each in a strip of its own, one above the other, and filling much of it.
  int lastBottom = -1;
  for (int i = 0; i < 3; ++i) {
    const QRect strip = pane.canvas()->stripOf(i);
    const auto [top, bottom] = rowsOf(image, seriesColour(i));
    QVERIFY2(strip.top() > lastBottom && top >= strip.top() && bottom <= strip.bottom(),
             qPrintable(QString::number(i)));
    QVERIFY2(bottom - top > strip.height() / 2, qPrintable(QString::number(i)));
    lastBottom = strip.bottom();
  }
  // One axis, as the user chooses: the battery is flattened to a line.
  emit pane.layoutSelector()->activated(0);
  image = pane.canvas()->grab().toImage();
  QVERIFY(!pane.canvas()->showsStrips());
  QCOMPARE(pane.canvas()->stripOf(0), pane.canvas()->stripOf(2));
  const auto [top, bottom] = rowsOf(image, seriesColour(2));
  QVERIFY2(bottom - top < pane.canvas()->stripOf(2).height() / 10,
           qPrintable(QString::number(bottom - top)));
  // Series of like ranges share one axis unless asked.
  SeriesStore alike;
  feed(alike, 300);
  PlotPane other(&alike);
  other.resize(700, 500);
  other.canvas()->grab();
  QVERIFY(!other.canvas()->showsStrips());
  QCOMPARE(other.layoutSelector()->currentText(), QStringLiteral("One axis"));
}

void TestPlotPane::wheelZoomsAboutThePointerFollowReturns() {
  SeriesStore store;
  feed(store, 1200);
  PlotPane pane(&store);
  pane.resize(600, 300);
  pane.show();
  QVERIFY(QTest::qWaitForWindowExposed(&pane));
  PlotCanvas *canvas = pane.canvas();
  canvas->grab();
  QVERIFY(!pane.followButton()->isEnabled()); // already following
  const QRect plot = canvas->stripOf(0);
  const QPoint at(plot.left() + plot.width() / 4, plot.center().y());
  auto timeAt = [&](int x) {
    const auto [from, to] = canvas->visibleRange();
    return from + double(to - from) * (x - plot.left()) / plot.width();
  };
  const double before = timeAt(at.x());
  turnWheel(canvas, at, 2);
  // The time under the pointer stays there, also from a view that was following.
  QVERIFY2(std::abs(timeAt(at.x()) - before) < 2,
           qPrintable(QString::number(timeAt(at.x()) - before)));
  const auto zoomed = canvas->visibleRange();
  QVERIFY(zoomed.second < store.lastTimeMs());
  QCOMPARE(pane.windowSelector()->currentText(), QStringLiteral("Custom"));
  QVERIFY(pane.paused());
  QVERIFY(pane.followButton()->isEnabled());
  // "Custom" says what is shown; it cannot be chosen.
  auto *model = static_cast<QStandardItemModel *>(pane.windowSelector()->model());
  QVERIFY(!model->item(PlotPane::kCustomWindow)->isEnabled());
  feed(store, 10, 1200);
  QCOMPARE(canvas->visibleRange(), zoomed);
  // Pause off: the zoomed span follows the newest readings.
  pane.setPaused(false);
  QCOMPARE(canvas->visibleRange(),
           std::make_pair(store.lastTimeMs() + 1 - (zoomed.second - zoomed.first),
                          store.lastTimeMs() + 1));
  QCOMPARE(pane.windowSelector()->currentText(), QStringLiteral("Custom"));
  // Follow: back to the chosen window.
  QTest::mouseClick(pane.followButton(), Qt::LeftButton);
  QCOMPARE(canvas->visibleRange(),
           std::make_pair(store.lastTimeMs() + 1 - 600'000, store.lastTimeMs() + 1));
  QCOMPARE(pane.windowSelector()->currentText(), QStringLiteral("Last 10 min"));
  QVERIFY(!pane.paused());
  QVERIFY(!pane.followButton()->isEnabled());
  // A drag is custom too.
  QTest::mousePress(canvas, Qt::LeftButton, {}, plot.center());
  QTest::mouseMove(canvas, plot.center() + QPoint(50, 0));
  QTest::mouseRelease(canvas, Qt::LeftButton, {}, plot.center() + QPoint(50, 0));
  QCOMPARE(pane.windowSelector()->currentText(), QStringLiteral("Custom"));
  QVERIFY(pane.followButton()->isEnabled());
}

void TestPlotPane::followInEverythingGrowsAgain() {
  SeriesStore store;
  feed(store, 600);
  PlotPane pane(&store);
  pane.resize(600, 300);
  pane.setWindowIndex(3);
  turnWheel(pane.canvas(), pane.canvas()->rect().center(), 1);
  turnWheel(pane.canvas(), pane.canvas()->rect().center(), -1);
  pane.followButton()->click();
  feed(store, 100, 600);
  QCOMPARE(pane.canvas()->visibleRange(), std::make_pair(kStartMs, store.lastTimeMs() + 1));
  QCOMPARE(pane.windowSelector()->currentText(), QStringLiteral("Everything"));
}

void TestPlotPane::manyStripsInLittleRoomDrawInBoundedTime() {
  // 32 series of every scale in a small pane: strips a few pixels high.
  SeriesStore store;
  for (int s = 0; s < 50; ++s) {
    QByteArray line;
    for (int i = 0; i < SeriesStore::kMaxSeries; ++i)
      line += "s" + QByteArray::number(i) + "=" +
              QByteArray::number((s % 3 + 1) * std::pow(10.0, i * 19 - 300), 'g', 17) + " ";
    store.received(line + "\r\n", kStartMs + s * 1000LL);
  }
  PlotPane pane(&store);
  pane.resize(330, 200);
  const Watchdog watchdog(std::chrono::seconds(20), "many strips");
  QImage image = pane.canvas()->grab().toImage();
  // Too little room for strips that a reader could label: one axis...
  QVERIFY(!pane.canvas()->showsStrips());
  QVERIFY(pixelsOf(image, seriesColour(31)) > 0);
  // ...unless asked for, and then as they fit.
  emit pane.layoutSelector()->activated(1);
  image = pane.canvas()->grab().toImage();
  QVERIFY(pane.canvas()->showsStrips());
  QVERIFY(!pane.canvas()->stripOf(31).isEmpty());
  QVERIFY(pane.canvas()->stripOf(31).bottom() < pane.canvas()->height());
  QVERIFY(pixelsOf(image, seriesColour(0)) > 0);
  QVERIFY(pixelsOf(image, seriesColour(31)) > 0);
  for (int y = 0; y < pane.canvas()->height(); y += 3)
    pane.canvas()->pointNear(QPoint(pane.canvas()->width() / 2, y));
}

// 32 strips at the pane's least height, over two days (time and date under
// the plot): the strips make room for the labels rather than push them out.
void TestPlotPane::manyStripsLeaveTheTimeLabelsInThePane() {
  SeriesStore store;
  for (int h = 0; h < 50; ++h) {
    QByteArray line;
    for (int i = 0; i < SeriesStore::kMaxSeries; ++i)
      line += "s" + QByteArray::number(i) + "=" + QByteArray::number(i * 10 + h % 3) + " ";
    store.received(line + "\r\n", kStartMs + h * 3'600'000LL);
  }
  PlotPane pane(&store);
  pane.resize(330, 100);
  emit pane.layoutSelector()->activated(1);
  const QImage image = pane.canvas()->grab().toImage();
  QVERIFY(pane.canvas()->showsStrips());
  const int labelsBottom =
      pane.canvas()->stripOf(31).bottom() + 3 + 2 * pane.canvas()->fontMetrics().height();
  QVERIFY2(labelsBottom <= pane.canvas()->height(),
           qPrintable(QStringLiteral("%1 in %2").arg(labelsBottom).arg(pane.canvas()->height())));
  QVERIFY(pixelsOf(image, seriesColour(31)) > 0);
}

// A reading far off the axis, outside the view in time: the line to it leaves
// the plot as steeply as it runs, not at a slope made up where it is cut.
void TestPlotPane::lineToAFarPointKeepsItsSlope() {
  SeriesStore store;
  store.received("V=1e16\r\n", kStartMs);
  // A day later, five minutes of readings near 0; the view is the last ten.
  for (int s = 0; s < 300; ++s)
    store.received("V=" + QByteArray::number(s % 2) + "\r\n", kStartMs + 86'400'000 + s * 1000LL);
  PlotPane pane(&store);
  pane.resize(700, 400);
  pane.canvas()->setSpanMs(600'000);
  const QImage image = pane.canvas()->grab().toImage();
  const QRect plot = pane.canvas()->stripOf(0);
  QVERIFY(plot.width() > 200);
  // The readings take the right half; left of it the line from the far point
  // goes straight up out of the plot, leaving the left half empty.
  int left = 0;
  for (int y = plot.top(); y <= plot.bottom(); ++y)
    for (int x = plot.left(); x < plot.center().x() - 10; ++x)
      left += image.pixel(x, y) == seriesColour(0).rgb();
  QCOMPARE(left, 0);
  QVERIFY(pixelsOf(image, seriesColour(0)) > 100);
}

// Widgets need a QApplication, which this main creates.
QTEST_MAIN(TestPlotPane)
#include "tst_plot_pane.moc"
