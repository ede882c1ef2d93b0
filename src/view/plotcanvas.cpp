#include "view/plotcanvas.h"

#include "terminal/cp437.h"

#include <QDateTime>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>
#include <QWheelEvent>

#include <cmath>
#include <utility>

namespace qrl {
namespace {

constexpr int kCurveWidthPx = 2;
const QColor kGridColour(0xe4, 0xe4, 0xe4);
const QColor kFrameColour(0x60, 0x60, 0x60);
// A pointer this close to a curve point names it.
constexpr int kNearPx = 12;
// The narrowest window the wheel zooms to.
constexpr qint64 kMinSpanMs = 1000;
// How far outside the plot a far-off point is placed: far enough that the part
// of a line to it inside the plot keeps its slope to the pixel. Lines are then
// cut to the plot and this margin, so the painter gets small coordinates.
constexpr double kFarPx = 1e12;
constexpr double kClipMarginPx = 4;
// Automatic strips come when one series would fill less than a tenth of a
// shared axis and go when it would fill more than an eighth, so a view at the
// edge does not flicker between the two.
constexpr double kStripsFrom = 10;
constexpr double kStripsUntil = 8;
constexpr int kStripGapPx = 6;
constexpr int kManyStripsGapPx = 2;

// Where a time falls in [from, to), left to right.
double xOfTime(qint64 t, qint64 from, qint64 to, const QRect &area) {
  return std::clamp(area.left() + double(t - from) * area.width() / double(to - from),
                    area.left() - kFarPx, area.right() + kFarPx);
}

// Where a value falls on an axis of [low, high], bottom to top.
double yOfValue(double value, std::pair<double, double> axis, const QRect &area) {
  const double pinned = std::clamp(value, -kAxisLimit, kAxisLimit);
  const double share = (pinned - axis.first) / (axis.second - axis.first);
  return std::clamp(area.bottom() - share * area.height(), area.top() - kFarPx,
                    area.bottom() + kFarPx);
}

// The part of a line inside rect (Liang and Barsky); false when none is.
bool clipLine(QLineF &line, const QRectF &rect) {
  const double dx = line.dx(), dy = line.dy();
  const double p[4] = {-dx, dx, -dy, dy};
  const double q[4] = {line.x1() - rect.left(), rect.right() - line.x1(), line.y1() - rect.top(),
                       rect.bottom() - line.y1()};
  double t0 = 0, t1 = 1;
  for (int i = 0; i < 4; ++i) {
    if (p[i] == 0) {
      if (q[i] < 0)
        return false;
      continue;
    }
    const double t = q[i] / p[i];
    if (p[i] < 0)
      t0 = std::max(t0, t);
    else
      t1 = std::min(t1, t);
    if (t0 > t1)
      return false;
  }
  const QPointF from = line.p1();
  line = QLineF(from + t0 * QPointF(dx, dy), from + t1 * QPointF(dx, dy));
  return true;
}

// Text drawn on a white patch, so a grid line or curve under it does not hide it.
void drawCaption(QPainter &painter, QPoint at, const QString &text, const QColor &colour,
                 int maxWidth) {
  const QFontMetrics metrics = painter.fontMetrics();
  const QString shown = metrics.elidedText(text, Qt::ElideRight, maxWidth);
  const QRect box(at, QSize(metrics.horizontalAdvance(shown) + 4, metrics.height()));
  painter.fillRect(box, Qt::white);
  painter.setPen(colour);
  painter.drawText(box, Qt::AlignCenter, shown);
}

} // namespace

QColor seriesColour(int index) {
  // Okabe and Ito's eight, which readers who lack a kind of cone still tell
  // apart; the pale yellow comes late, as it shows least on white.
  static const QColor first[] = {QColor(0x00, 0x72, 0xb2), QColor(0xd5, 0x5e, 0x00),
                                 QColor(0x00, 0x9e, 0x73), QColor(0xcc, 0x79, 0xa7),
                                 QColor(0xe6, 0x9f, 0x00), QColor(0x56, 0xb4, 0xe9),
                                 QColor(0xf0, 0xe4, 0x42), QColor(0x00, 0x00, 0x00)};
  constexpr int kFirst = int(std::size(first));
  if (index < kFirst)
    return first[index];
  // Further series walk round the hue circle by the golden angle.
  return QColor::fromHsv((index - kFirst) * 137 % 360, 200, 190);
}

QString seriesTitle(const SeriesStore::Series &series) {
  // Both come from the logger: plain text, the unit decoded as the screen shows it.
  const QString name = QString::fromLatin1(series.name);
  if (series.unit.isEmpty())
    return name;
  return QStringLiteral("%1 [%2]").arg(name, cp437Decode(series.unit));
}

PlotCanvas::PlotCanvas(const SeriesStore *store, QWidget *parent)
    : QWidget(parent), m_store(store) {
  setObjectName(QStringLiteral("PlotCanvas"));
  setMouseTracking(true);
  setMinimumSize(160, 120);
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void PlotCanvas::setSpanMs(qint64 spanMs) {
  m_spanMs = spanMs;
  m_customSpanMs = 0;
  if (m_held) {
    // Held, the chosen window ends where the view ends.
    const qint64 end = m_held->second;
    m_held.reset();
    const auto [from, to] = visibleRange();
    hold({end - (to - from), end});
  }
  emit viewChanged();
  update();
}

void PlotCanvas::hold(std::pair<qint64, qint64> range) {
  if (!m_store->isEmpty())
    m_held = range;
}

void PlotCanvas::setPaused(bool paused) {
  if (paused == this->paused())
    return;
  if (paused)
    hold(visibleRange());
  else
    m_held.reset();
  emit viewChanged();
  update();
}

void PlotCanvas::follow() {
  m_customSpanMs = 0;
  m_held.reset();
  emit viewChanged();
  update();
}

void PlotCanvas::setShown(std::vector<bool> shown) {
  m_shown = std::move(shown);
  update();
}

void PlotCanvas::setLayout(Layout layout) {
  m_layout = layout;
  update();
}

bool PlotCanvas::showsStrips() const {
  if (m_layout != Layout::Automatic)
    return m_layout == Layout::Strips;
  return m_autoStrips;
}

bool PlotCanvas::seriesShown(size_t index) const {
  return index >= m_shown.size() || m_shown[index];
}

std::pair<qint64, qint64> PlotCanvas::visibleRange() const {
  if (m_store->isEmpty())
    return {0, 0};
  if (m_held)
    return *m_held;
  // One past the newest point, so it is drawn.
  const qint64 end = m_store->lastTimeMs() + 1;
  // Until the readings fill the chosen window, they fill the width.
  const qint64 collected = collectedSpanMs();
  const qint64 span = m_customSpanMs > 0 ? m_customSpanMs
                      : m_spanMs > 0     ? std::min(m_spanMs, collected)
                                         : collected;
  return {end - span, end};
}

qint64 PlotCanvas::collectedSpanMs() const {
  return std::max(kMinSpanMs, m_store->lastTimeMs() + 1 - m_store->firstTimeMs());
}

std::vector<PlotCanvas::Strip>
PlotCanvas::stripsFor(const std::vector<std::pair<double, double>> &extremes,
                      const std::vector<size_t> &drawn, QRect plot) {
  std::vector<std::pair<double, double>> ranges;
  for (size_t i : drawn)
    ranges.push_back(extremes[i]);
  const double flat = flattening(ranges);
  // Only strips a reader could label come by themselves.
  const int line = fontMetrics().height();
  const bool room = plot.height() >= int(drawn.size()) * (2 * line + kStripGapPx);
  const bool stripsBefore = std::exchange(
      m_autoStrips, room && (m_autoStrips ? flat > kStripsUntil : flat > kStripsFrom));
  if (m_autoStrips != stripsBefore && m_layout == Layout::Automatic)
    emit stripsChanged(m_autoStrips);
  std::vector<std::vector<size_t>> groups;
  // Fewer pixels than strips: one axis, as the strips would run over the time labels.
  if (showsStrips() && drawn.size() >= 2 && plot.height() >= int(drawn.size()))
    for (size_t i : drawn)
      groups.push_back({i});
  else
    groups.push_back(drawn);
  const int count = int(groups.size());
  int gap = count > 8 ? kManyStripsGapPx : kStripGapPx;
  if (count > 1)
    gap = std::min(gap, (plot.height() - count) / (count - 1));
  const int height = std::max(1, (plot.height() - gap * (count - 1)) / count);
  std::vector<Strip> strips;
  for (int s = 0; s < count; ++s) {
    Strip strip;
    strip.area = QRect(plot.left(), plot.top() + s * (height + gap), plot.width(), height);
    double low = INFINITY, high = -INFINITY;
    for (size_t i : groups[s]) {
      low = std::min(low, extremes[i].first);
      high = std::max(high, extremes[i].second);
    }
    strip.axis = valueAxis(low, high);
    strip.ticks = valueTicks(strip.axis.first, strip.axis.second, height);
    strip.series = std::move(groups[s]);
    strips.push_back(std::move(strip));
  }
  return strips;
}

PlotCanvas::Frame PlotCanvas::layOut() {
  Frame frame;
  std::tie(frame.from, frame.to) = visibleRange();
  const QFontMetrics metrics = fontMetrics();
  const int line = metrics.height();
  if (m_store->isEmpty() || frame.to <= frame.from) {
    frame.plot = rect().adjusted(line * 4, line / 2 + 2, -8, -(line + 6));
    return frame;
  }
  const auto &series = m_store->series();
  // Which series are drawn, and the extremes of each in view (a single column).
  std::vector<std::pair<double, double>> extremes(series.size(), {INFINITY, -INFINITY});
  std::vector<size_t> drawn;
  for (size_t i = 0; i < series.size(); ++i) {
    if (!seriesShown(i))
      continue;
    const DecimatedSeries whole = decimate(series[i], frame.from, frame.to, 1);
    if (!whole.columns.empty() && whole.columns[0].any) {
      extremes[i] = {whole.columns[0].low, whole.columns[0].high};
      drawn.push_back(i);
    }
  }
  const TimeTicks guess = timeTicks(frame.from, frame.to, std::max(1, width() / 2));
  const int top = line / 2 + 2, bottom = (guess.showsDate ? 2 : 1) * line + 6;
  QRect plot = rect().adjusted(0, top, -8, -bottom);
  frame.strips = stripsFor(extremes, drawn, plot);
  // The labels' width sets the left margin, the same for every strip.
  int labelWidth = metrics.horizontalAdvance(QStringLiteral("0.0"));
  for (const Strip &strip : frame.strips)
    for (double v : strip.ticks.values)
      labelWidth = std::max(labelWidth, metrics.horizontalAdvance(strip.ticks.text(v)));
  plot.setLeft(labelWidth + 8);
  frame.plot = plot;
  for (Strip &strip : frame.strips)
    strip.area.setLeft(plot.left());
  if (plot.width() < 2 || plot.height() < 2)
    return frame;
  frame.time = timeTicks(frame.from, frame.to, plot.width());
  if (!frame.time.timesMs.empty()) {
    // Long labels (milliseconds) ask for more room than the usual spacing.
    const qint64 t = frame.time.timesMs.front();
    const int widest = std::max(metrics.horizontalAdvance(frame.time.timeText(t)),
                                metrics.horizontalAdvance(frame.time.dateText(t))) +
                       12;
    if (widest > kTimeLabelMinPx)
      frame.time = timeTicks(frame.from, frame.to, plot.width(), widest);
  }
  frame.curves.resize(series.size());
  for (size_t i : drawn)
    frame.curves[i] = decimate(series[i], frame.from, frame.to, plot.width());
  // In one axis a series with no point in view still crosses it, from the
  // point before to the one after.
  if (frame.strips.size() == 1)
    for (size_t i = 0; i < series.size(); ++i)
      if (seriesShown(i) && frame.curves[i].columns.empty()) {
        frame.curves[i] = decimate(series[i], frame.from, frame.to, plot.width());
        frame.strips[0].series.push_back(i);
      }
  return frame;
}

qint64 PlotCanvas::msPerPixel() const {
  const auto [from, to] = visibleRange();
  return (to - from) / std::max(1, m_frame.plot.width() > 1 ? m_frame.plot.width() : width());
}

QRect PlotCanvas::stripOf(size_t series) const {
  for (const Strip &strip : m_frame.strips)
    if (std::find(strip.series.begin(), strip.series.end(), series) != strip.series.end())
      return strip.area;
  return {};
}

void PlotCanvas::paintEvent(QPaintEvent *) {
  m_frame = layOut();
  QPainter painter(this);
  painter.fillRect(rect(), Qt::white);
  const Frame &frame = m_frame;
  if (frame.plot.width() < 2 || frame.plot.height() < 2)
    return;
  if (m_store->isEmpty() || frame.strips.empty()) {
    painter.setPen(kFrameColour);
    painter.drawRect(frame.plot.adjusted(0, 0, -1, -1));
    painter.drawText(frame.plot, Qt::AlignCenter, QStringLiteral("No readings yet"));
    return;
  }
  for (const Strip &strip : frame.strips)
    drawStrip(painter, frame, strip);
  drawTimeAxis(painter, frame);
}

void PlotCanvas::drawStrip(QPainter &painter, const Frame &frame, const Strip &strip) const {
  const QRect &area = strip.area;
  const int line = fontMetrics().height();
  // A strip too low for two labels (many series in little room) has none, nor a
  // caption or frame: all of it is the curve's.
  const bool labelled = area.height() >= 2 * line;
  painter.setClipping(false);
  if (labelled) {
    painter.setPen(kFrameColour);
    painter.drawRect(area.adjusted(0, 0, -1, -1));
  }
  int lastLabelY = INT_MAX;
  // Ticks go up from the bottom; a label too close to the one below it is left out.
  for (double v : strip.ticks.values) {
    const int y = int(std::lround(yOfValue(v, strip.axis, area)));
    painter.setPen(kGridColour);
    painter.drawLine(area.left() + 1, y, area.right() - 1, y);
    if (!labelled || lastLabelY - y < line)
      continue;
    lastLabelY = y;
    painter.setPen(kPlotLabelColour);
    painter.drawText(QRect(0, y - line / 2, area.left() - 4, line),
                     Qt::AlignRight | Qt::AlignVCenter, strip.ticks.text(v));
  }
  for (qint64 t : frame.time.timesMs) {
    const int x = int(std::lround(xOfTime(t, frame.from, frame.to, area)));
    painter.setPen(kGridColour);
    painter.drawLine(x, area.top() + 1, x, area.bottom() - 1);
  }
  painter.setClipRect(labelled ? area.adjusted(1, 1, -1, -1) : area);
  for (size_t i : strip.series)
    drawCurve(painter, frame, strip, i);
  if (!labelled)
    return;
  // Whose values these are: the series in a strip of its own, else the units shown.
  const auto &series = m_store->series();
  const QPoint corner = area.topLeft() + QPoint(3, 2);
  const int room = area.width() - 8;
  if (strip.series.size() == 1 && frame.strips.size() > 1) {
    const size_t i = strip.series.front();
    drawCaption(painter, corner, seriesTitle(series[i]), seriesColour(int(i)), room);
    return;
  }
  QStringList units;
  for (size_t i : strip.series)
    if (!series[i].unit.isEmpty() && !units.contains(cp437Decode(series[i].unit)))
      units << cp437Decode(series[i].unit);
  if (!units.isEmpty())
    drawCaption(painter, corner, '[' + units.join(QStringLiteral(", ")) + ']', kPlotLabelColour,
                room);
}

void PlotCanvas::drawCurve(QPainter &painter, const Frame &frame, const Strip &strip,
                           size_t series) const {
  const DecimatedSeries &d = frame.curves[series];
  if (d.columns.empty())
    return;
  const QRect &area = strip.area;
  auto xOf = [&](qint64 t) { return xOfTime(t, frame.from, frame.to, area); };
  auto yOf = [&](double v) { return yOfValue(v, strip.axis, area); };
  // One low/high pair per pixel column, joined in arrival order.
  QPolygonF line;
  if (d.hasBefore)
    line << QPointF(xOf(d.before.timeMs), yOf(d.before.value));
  for (size_t c = 0; c < d.columns.size(); ++c) {
    const auto &column = d.columns[c];
    if (!column.any)
      continue;
    const double x = area.left() + double(c) + 0.5;
    line << QPointF(x, yOf(column.first)) << QPointF(x, yOf(column.low))
         << QPointF(x, yOf(column.high)) << QPointF(x, yOf(column.last));
  }
  if (d.hasAfter)
    line << QPointF(xOf(d.after.timeMs), yOf(d.after.value));
  painter.setPen(QPen(seriesColour(int(series)), kCurveWidthPx));
  if (line.size() == 4 && !d.hasBefore && !d.hasAfter) {
    painter.drawEllipse(line.front(), kCurveWidthPx, kCurveWidthPx); // a lone point
    return;
  }
  // As separate lines: the raster engine draws a wide line's segments one by
  // one, where a polyline's outline is filled as one shape at many times the cost.
  const QRectF clip = QRectF(area).adjusted(-kClipMarginPx, -kClipMarginPx, kClipMarginPx,
                                            kClipMarginPx);
  QList<QLineF> segments;
  segments.reserve(line.size());
  for (qsizetype i = 1; i < line.size(); ++i)
    if (QLineF segment(line[i - 1], line[i]); line[i] != line[i - 1] && clipLine(segment, clip))
      segments.append(segment);
  painter.drawLines(segments);
}

void PlotCanvas::drawTimeAxis(QPainter &painter, const Frame &frame) const {
  painter.setClipping(false);
  painter.setPen(kPlotLabelColour);
  const QFontMetrics metrics = fontMetrics();
  const int top = frame.strips.back().area.bottom() + 3;
  int lastRight = INT_MIN;
  for (qint64 t : frame.time.timesMs) {
    const int x = int(std::lround(xOfTime(t, frame.from, frame.to, frame.plot)));
    QStringList lines;
    if (frame.time.showsTime)
      lines << frame.time.timeText(t);
    if (frame.time.showsDate)
      lines << frame.time.dateText(t);
    int labelWidth = 0;
    for (const QString &text : lines)
      labelWidth = std::max(labelWidth, metrics.horizontalAdvance(text));
    // A label at the right edge moves in rather than being cut; one that would
    // then touch the label before it is left out.
    const int left = std::min(x - labelWidth / 2, width() - labelWidth - 1);
    if (left < lastRight + 4)
      continue;
    lastRight = left + labelWidth;
    painter.drawText(QRect(left, top, labelWidth, metrics.height() * int(lines.size())),
                     Qt::AlignHCenter | Qt::AlignTop, lines.join('\n'));
  }
}

QString PlotCanvas::pointNear(QPoint at) const {
  if (m_store->isEmpty())
    return {};
  const Frame &frame = m_frame;
  const auto &series = m_store->series();
  double best = kNearPx;
  QString text;
  for (const Strip &strip : frame.strips) {
    const QRect &area = strip.area;
    if (!area.contains(at) || area.width() < 2)
      continue;
    const double msPerPx = double(frame.to - frame.from) / area.width();
    const qint64 t = frame.from + qint64((at.x() - area.left()) * msPerPx);
    for (size_t i : strip.series) {
      const SeriesStore::Point *p = nearestPoint(series[i], t);
      if (!p || p->timeMs < frame.from || p->timeMs >= frame.to)
        continue;
      const double x = xOfTime(p->timeMs, frame.from, frame.to, area);
      const double y = yOfValue(p->value, strip.axis, area);
      const double distance = std::hypot(x - at.x(), y - at.y());
      if (distance <= best) {
        best = distance;
        text = QStringLiteral("%1 = %2 at %3")
                   .arg(seriesTitle(series[i]), QString::number(p->value, 'g', 10),
                        QDateTime::fromMSecsSinceEpoch(p->timeMs).toString(
                            QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")));
      }
    }
  }
  return text;
}

void PlotCanvas::wheelEvent(QWheelEvent *event) {
  event->accept();
  if (event->angleDelta().y() == 0)
    return; // a horizontal swipe, or a touchpad's start and end: no zoom, no hold
  const QRect area = layOut().plot;
  if (m_store->isEmpty() || area.width() < 2)
    return;
  const auto [from, to] = visibleRange();
  // Each notch zooms by a quarter, about the time under the pointer, which
  // stays under it: the view no longer follows the newest readings.
  const double factor = std::pow(1.25, -event->angleDelta().y() / 120.0);
  // Clamped while still a double: far out, the product outgrows any qint64.
  const qint64 span =
      qint64(std::clamp(double(to - from) * factor, double(kMinSpanMs), double(collectedSpanMs())));
  const double share =
      std::clamp(double(event->position().x() - area.left()) / area.width(), 0.0, 1.0);
  const qint64 pivot = from + qint64(double(to - from) * share);
  const qint64 newFrom = pivot - qint64(double(span) * share);
  m_customSpanMs = span;
  hold({newFrom, newFrom + span});
  emit viewChanged();
  update();
}

void PlotCanvas::mousePressEvent(QMouseEvent *event) {
  if (event->button() != Qt::LeftButton || m_store->isEmpty())
    return;
  m_dragging = true;
  m_dragX = int(event->position().x());
  m_dragRange = visibleRange();
}

void PlotCanvas::mouseMoveEvent(QMouseEvent *event) {
  const QPoint at = event->position().toPoint();
  if (!m_dragging) {
    const QString text = pointNear(at);
    if (text.isEmpty())
      QToolTip::hideText();
    else
      QToolTip::showText(event->globalPosition().toPoint(), text, this);
    return;
  }
  const auto [from, to] = m_dragRange;
  const int plotWidth = std::max(2, m_frame.plot.width());
  const qint64 shift = qint64(double(at.x() - m_dragX) * double(to - from) / plotWidth);
  // Looking back holds the view, as Pause does, at the span it had.
  m_customSpanMs = to - from;
  hold({from - shift, to - shift});
  emit viewChanged();
  update();
}

void PlotCanvas::mouseReleaseEvent(QMouseEvent *) { m_dragging = false; }

} // namespace qrl
