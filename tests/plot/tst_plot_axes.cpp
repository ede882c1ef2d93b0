/*
 * Sweeps the plot's axis functions over ordinary and extreme ranges, checking where ticks fall and
 * what their labels say. Qt Test runs initTestCase first, then each test slot, once per row when a
 * slot of the same name ending in _data supplies a table. The time tests feed timeTicks and read
 * back its step, times and texts; the value tests pass a range through valueAxis and hand the
 * resulting axis to valueTicks. The process time zone is shared state: it stays UTC except while a
 * LocalZone lives.
 */
#include "plot/plotaxes.h"

#include <QDateTime>
#include <QTest>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <ctime>

using namespace qrl;

// Where the plot's axes put their labels and what they say.
class TestPlotAxes : public QObject {
  Q_OBJECT
private slots:
  void initTestCase();
  void timeLabelsEvery80To150Px();
  void timeLabelsSayTheDateWhenNeeded_data();
  void timeLabelsSayTheDateWhenNeeded();
  void clockTicksKeepToTheClockOverSummerTime_data();
  void clockTicksKeepToTheClockOverSummerTime();
  void valueLabelsTellNeighboursApart_data();
  void valueLabelsTellNeighboursApart();
  void seriesFlattenEachOther_data();
  void seriesFlattenEachOther();
};

void TestPlotAxes::initTestCase() {
  // The expected label texts are written in UTC, so the machine's own zone must not leak in. tzset
  // makes the C library take up the new TZ.
  qputenv("TZ", "UTC");
  tzset();
}

void TestPlotAxes::timeLabelsEvery80To150Px() {
  // The odd 123 ms keep the start off a whole second, so a tick can't land on it by luck.
  constexpr qint64 kFrom = 1'800'000'000'123;
  int checked = 0;
  for (int width : {150, 320, 640, 1003, 1917, 3800})
    // From a second to sixty years, 13% wider each time.
    for (double span = 1000; span < 60 * 365.25 * 86'400'000; span *= 1.13) {
      const qint64 spanMs = qint64(span);
      const TimeTicks ticks = timeTicks(kFrom, kFrom + spanMs, width);
      // Pixels between labels: a step of 200 ms in a span of 1000 ms over 600 px gives 120.
      const double spacing = double(ticks.stepMs) * width / double(spanMs);
      QVERIFY2(spacing >= 80 && spacing <= 150,
               qPrintable(QStringLiteral("%1 px apart over %2 ms in %3 px")
                              .arg(spacing)
                              .arg(spanMs)
                              .arg(width)));
      QVERIFY(int(ticks.timesMs.size()) <= kMaxTicks);
      for (size_t i = 0; i < ticks.timesMs.size(); ++i) {
        // The range is half-open: a tick may fall on the start but not on the end.
        QVERIFY(ticks.timesMs[i] >= kFrom && ticks.timesMs[i] < kFrom + spanMs);
        QVERIFY(i == 0 || ticks.timesMs[i] - ticks.timesMs[i - 1] == ticks.stepMs);
      }
      ++checked;
    }
  // Guards against a loop that hardly ran; about 175 spans for each of 6 widths make some 1050
  // cases.
  QVERIFY(checked > 500);
  // A wider spacing asked for (long labels) is kept too.
  const TimeTicks wide = timeTicks(kFrom, kFrom + 1000, 1000, 130);
  // With 1000 px for 1000 ms a millisecond is a pixel, so the step is the spacing itself.
  QVERIFY(wide.stepMs * 1000 / 1000 >= 130);
  // Nothing to label, and a span no width can hold, end at once.
  QVERIFY(timeTicks(kFrom, kFrom, 500).timesMs.empty());
  QVERIFY(timeTicks(kFrom, kFrom + 1000, 0).timesMs.empty());
  // At 80 px or more apart, 1000 px hold at most 12 whole gaps, hence 13 ticks.
  QVERIFY(timeTicks(0, std::numeric_limits<qint64>::max() / 2, 1000).timesMs.size() <= 13);
  // The difference of the two ends is exactly the largest qint64, the widest span that can be
  // subtracted without overflow.
  QVERIFY(timeTicks(-5, std::numeric_limits<qint64>::max() - 5, 1000).timesMs.size() <= 13);
}

void TestPlotAxes::timeLabelsSayTheDateWhenNeeded_data() {
  QTest::addColumn<QDateTime>("from");
  QTest::addColumn<qint64>("spanMs");
  QTest::addColumn<QString>("first"); // the first label's lines, "|" between them
  const QDateTime morning(QDate(2026, 12, 14), QTime(10, 38, 7), Qt::UTC);
  // At 600 px a pixel is a second here, so the step must be 80 to 150 s; with two minutes, the
  // first tick after 10:38:07 is 10:40.
  QTest::newRow("ten minutes") << morning << 600'000LL << "10:40";
  QTest::newRow("ten seconds") << morning << 10'000LL << "10:38:08";
  QTest::newRow("a second") << morning << 1000LL << "10:38:07.000";
  const QDateTime evening(QDate(2026, 12, 14), QTime(23, 50, 0), Qt::UTC);
  QTest::newRow("over midnight") << evening << 1'200'000LL << "23:50|2026-12-14";
  QTest::newRow("two days") << morning << 2 * 86'400'000LL << "12:00|2026-12-14";
  // A day is 20 px, so labels are at least four days apart and the time of day is dropped.
  QTest::newRow("a month") << morning << 30 * 86'400'000LL << "2026-12-18";
}

void TestPlotAxes::timeLabelsSayTheDateWhenNeeded() {
  QFETCH(QDateTime, from);
  QFETCH(qint64, spanMs);
  QFETCH(QString, first);
  const qint64 fromMs = from.toMSecsSinceEpoch();
  const TimeTicks ticks = timeTicks(fromMs, fromMs + spanMs, 600);
  QVERIFY(!ticks.timesMs.empty());
  QStringList lines;
  if (ticks.showsTime)
    lines << ticks.timeText(ticks.timesMs[0]);
  if (ticks.showsDate)
    lines << ticks.dateText(ticks.timesMs[0]);
  // Joining the lines checks both which of them are shown and what they say.
  QCOMPARE(lines.join('|'), first);
}

void TestPlotAxes::clockTicksKeepToTheClockOverSummerTime_data() {
  QTest::addColumn<QString>("zone");
  QTest::addColumn<QDate>("from"); // local midnight; the view runs four days from noon
  // 400 px give a day about 100 px; 1500 px give six hours about 94 px, both within the spacing
  // allowed.
  QTest::addColumn<int>("width");
  QTest::addColumn<qint64>("stepMs");
  // A day a label, and six hours a label, over the change each way.
  QTest::newRow("autumn, days") << "Europe/Berlin" << QDate(2026, 10, 23) << 400 << 86'400'000LL;
  QTest::newRow("spring, days") << "Europe/Berlin" << QDate(2026, 3, 27) << 400 << 86'400'000LL;
  QTest::newRow("autumn, 6 h") << "Europe/Berlin" << QDate(2026, 10, 23) << 1500 << 21'600'000LL;
  QTest::newRow("spring, 6 h") << "America/New_York" << QDate(2026, 3, 6) << 1500 << 21'600'000LL;
}

namespace {
// Local time in a zone of its own while it lives; UTC again after.
struct LocalZone {
  explicit LocalZone(const QString &zone) {
    qputenv("TZ", zone.toLatin1());
    tzset();
  }
  // Runs also when a failed check returns early from the test, so the next row starts in UTC
  // again.
  ~LocalZone() {
    qputenv("TZ", "UTC");
    tzset();
  }
};
} // namespace

void TestPlotAxes::clockTicksKeepToTheClockOverSummerTime() {
  QFETCH(QString, zone);
  QFETCH(QDate, from);
  QFETCH(int, width);
  QFETCH(qint64, stepMs);
  // Must come before the local times below are built, and needs a name to live until the function
  // ends.
  const LocalZone local(zone);
  const qint64 fromMs = QDateTime(from, QTime(12, 0), Qt::LocalTime).toMSecsSinceEpoch();
  // Noon to noon by the clock, so the view lasts 97 hours in autumn and 95 in spring, not 96.
  const qint64 toMs = QDateTime(from.addDays(4), QTime(12, 0), Qt::LocalTime).toMSecsSinceEpoch();
  const TimeTicks ticks = timeTicks(fromMs, toMs, width);
  QCOMPARE(ticks.stepMs, stepMs);
  // Each on a whole step of the clock, none left out.
  QCOMPARE(qint64(ticks.timesMs.size()), 4 * 86'400'000 / stepMs);
  for (qint64 t : ticks.timesMs) {
    const QTime shown = QDateTime::fromMSecsSinceEpoch(t).time();
    // A six-hour step allows 0, 6, 12 and 18 o'clock; a day's step allows only midnight. A tick an
    // hour off after the change fails.
    QVERIFY2(shown.minute() == 0 && shown.hour() * 3'600'000LL % stepMs == 0,
             qPrintable(QDateTime::fromMSecsSinceEpoch(t).toString(Qt::ISODate)));
  }
}

void TestPlotAxes::valueLabelsTellNeighboursApart_data() {
  QTest::addColumn<double>("low");
  QTest::addColumn<double>("high");
  QTest::addColumn<QString>("sample"); // a label due, or "" for any
  QTest::newRow("temperatures") << 20.9 << 23.1 << "21.5";
  QTest::newRow("battery") << 12.55 << 12.65 << "12.60";
  QTest::newRow("counts") << 0.0 << 1e6 << "400000";
  // Doubles are 2 apart at this size, so it takes all 17 significant digits to tell these two
  // apart.
  QTest::newRow("1e16 and 1e16+2") << 1e16 << 1e16 + 2 << "1.0000000000000002e+16";
  QTest::newRow("1e300 and the next double") << 1e300 << std::nextafter(1e300, DBL_MAX) << "";
  QTest::newRow("around 0") << -1e-300 << 1e-300 << "0.0e+00";
  QTest::newRow("tiniest") << 5e-324 << 1e-323 << "";
  QTest::newRow("equal") << 21.5 << 21.5 << "21.0";
  QTest::newRow("zero") << 0.0 << -0.0 << "0.0";
  // High minus low overflows to infinity here, so the axis has to be narrower than the range for
  // the finite check to pass.
  QTest::newRow("widest") << -DBL_MAX << DBL_MAX << "";
  QTest::newRow("negative") << -1234.5 << -1234.4 << "-1234.46";
}

void TestPlotAxes::valueLabelsTellNeighboursApart() {
  QFETCH(double, low);
  QFETCH(double, high);
  QFETCH(QString, sample);
  const auto axis = valueAxis(std::min(low, high), std::max(low, high));
  // Strict even for the rows whose low and high are equal: such a range must be widened.
  QVERIFY(axis.first < axis.second);
  QVERIFY(std::isfinite(axis.second - axis.first));
  const ValueTicks ticks = valueTicks(axis.first, axis.second, 300);
  QVERIFY(int(ticks.values.size()) <= kMaxTicks);
  QStringList labels;
  for (size_t i = 0; i < ticks.values.size(); ++i) {
    QVERIFY(ticks.values[i] >= axis.first && ticks.values[i] <= axis.second);
    QVERIFY(i == 0 || ticks.values[i] > ticks.values[i - 1]);
    labels << ticks.text(ticks.values[i]);
    QVERIFY2(i == 0 || labels[i] != labels[i - 1], qPrintable(labels.join(' ')));
    // 24 characters is the length of -1.7976931348623157e+308, a full-precision double with sign
    // and three-digit exponent.
    QVERIFY2(labels[i].size() <= 24, qPrintable(labels[i]));
  }
  if (!sample.isEmpty())
    QVERIFY2(labels.contains(sample), qPrintable(labels.join(' ')));
}

void TestPlotAxes::seriesFlattenEachOther_data() {
  QTest::addColumn<QList<double>>("ranges"); // low, high, low, high...
  QTest::addColumn<bool>("flattened");       // more than ten times
  // A common axis from 12.5 to 50 spans 37.5, nearly 190 times the 0.2 that the last range covers.
  QTest::newRow("T, RH and V") << QList<double>{19.5, 23.5, 40, 50, 12.5, 12.7} << true;
  // Together 19.5 to 50, or 30.5, which is under eight times the narrower range of 4.
  QTest::newRow("T and RH") << QList<double>{19.5, 23.5, 20, 50} << false;
  QTest::newRow("one series") << QList<double>{0, 1e300} << false;
  // The flat series has no height to lose, but it stretches the axis to about 4690 against the
  // other's 4.
  QTest::newRow("a flat one among others") << QList<double>{4711, 4711, 19.5, 23.5} << true;
  QTest::newRow("all flat, equal") << QList<double>{5, 5, 5, 5} << false;
  QTest::newRow("widest") << QList<double>{-DBL_MAX, DBL_MAX, 0, 1} << true;
}

void TestPlotAxes::seriesFlattenEachOther() {
  QFETCH(QList<double>, ranges);
  QFETCH(bool, flattened);
  std::vector<std::pair<double, double>> pairs;
  for (qsizetype i = 0; i + 1 < ranges.size(); i += 2)
    pairs.push_back({ranges[i], ranges[i + 1]});
  QCOMPARE(flattening(pairs) > 10, flattened);
}

// Starts without a GUI application, so these tests need no display.
QTEST_GUILESS_MAIN(TestPlotAxes)
#include "tst_plot_axes.moc"
