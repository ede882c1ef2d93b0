#include "view/plotpane.h"

#include "plot/seriesstore.h"

#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QToolButton>
#include <QToolTip>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <cmath>

namespace qrl {
namespace {

constexpr int kLegendWidthPx = 100;
constexpr int kCurveWidthPx = 2;
const QColor kGridColour(0xe4, 0xe4, 0xe4);
const QColor kLabelColour(0x30, 0x30, 0x30);
// A pointer this close to a curve point names it.
constexpr int kNearPx = 12;
// The narrowest window the wheel zooms to.
constexpr qint64 kMinSpanMs = 1000;
// The value axis reaches no further, so its span and steps stay finite (the span
// between two doubles need not be); a value beyond is drawn at this limit.
constexpr double kAxisLimit = 1e307;
// How far outside the plot a far-off point is drawn: enough for the slope of a
// line to it, little enough for the painter's coordinates.
constexpr double kFarPx = 1e5;
// More grid lines than this means a step too fine for its values: they stop there.
constexpr qint64 kMaxTicks = 1000;

// A step of 1, 2 or 5 times a power of ten that gives about `count` steps over `range`.
double niceStep(double range, int count) {
  const double raw = range / std::max(1, count);
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0})
    if (raw <= m * power)
      return m * power;
  return 10 * power;
}

// Calls tick(v) for each whole multiple of `step` in [low, high]. It counts
// step numbers rather than adding `step` to a value, which far from 0 may
// change nothing; no usable step gives no ticks.
template <typename Tick> void forEachValueTick(double low, double high, double step, Tick &&tick) {
  if (!(step > 0) || !std::isfinite(step))
    return;
  const double first = std::ceil(low / step);
  const double count = std::floor(high / step) - first + 1;
  if (!(count >= 1))
    return;
  for (qint64 i = 0; i < std::min(count, double(kMaxTicks)); ++i)
    tick((first + double(i)) * step);
}

// Where a time falls in [from, to), left to right.
double xOfTime(qint64 t, qint64 from, qint64 to, const QRect &area) {
  return area.left() + double(t - from) * area.width() / double(to - from);
}

// Where a value falls on an axis of [low, high], bottom to top.
double yOfValue(double value, std::pair<double, double> axis, const QRect &area) {
  const double pinned = std::clamp(value, -kAxisLimit, kAxisLimit);
  const double share = (pinned - axis.first) / (axis.second - axis.first);
  return std::clamp(area.bottom() - share * area.height(), area.top() - kFarPx,
                    area.bottom() + kFarPx);
}

// Time steps a reader counts in.
qint64 niceTimeStep(qint64 spanMs, int count) {
  static const qint64 steps[] = {100,     200,     500,     1000,     2000,     5000,     10000,
                                 15000,   30000,   60000,   120000,   300000,   600000,   900000,
                                 1800000, 3600000, 7200000, 10800000, 21600000, 43200000, 86400000};
  const qint64 raw = spanMs / std::max(1, count);
  for (qint64 step : steps)
    if (raw <= step)
      return step;
  return (raw / 86400000 + 1) * 86400000;
}

QString timeLabel(qint64 ms, qint64 stepMs) {
  const QDateTime t = QDateTime::fromMSecsSinceEpoch(ms);
  if (stepMs < 1000)
    return t.toString(QStringLiteral("HH:mm:ss.zzz"));
  if (stepMs < 60000)
    return t.toString(QStringLiteral("HH:mm:ss"));
  if (stepMs < 86400000)
    return t.toString(QStringLiteral("HH:mm"));
  return t.toString(QStringLiteral("dd MMM"));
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

// --- pane ---------------------------------------------------------------------

const std::vector<qint64> &PlotPane::windowSpansMs() {
  static const std::vector<qint64> spans = {60'000, 600'000, 3'600'000, 0};
  return spans;
}

PlotPane::PlotPane(SeriesStore *store, QWidget *parent) : QWidget(parent), m_store(store) {
  setObjectName(QStringLiteral("PlotPane"));
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(2, 2, 2, 2);
  layout->setSpacing(2);

  auto *bar = new QHBoxLayout;
  m_window = new QComboBox(this);
  m_window->setObjectName(QStringLiteral("PlotWindow"));
  m_window->addItems({QStringLiteral("Last 1 min"), QStringLiteral("Last 10 min"),
                      QStringLiteral("Last 1 h"), QStringLiteral("Everything")});
  m_pause = new QToolButton(this);
  m_pause->setObjectName(QStringLiteral("PlotPause"));
  m_pause->setText(QStringLiteral("Pause"));
  m_pause->setCheckable(true);
  auto *save = new QToolButton(this);
  save->setObjectName(QStringLiteral("PlotSave"));
  save->setText(QStringLiteral("Save"));
  save->setPopupMode(QToolButton::InstantPopup);
  auto *saveMenu = new QMenu(save);
  QAction *saveImage = saveMenu->addAction(QStringLiteral("Save plot as &PNG..."));
  QAction *saveData = saveMenu->addAction(QStringLiteral("Save data as &CSV..."));
  save->setMenu(saveMenu);
  bar->addWidget(m_window);
  bar->addWidget(m_pause);
  bar->addStretch(1);
  bar->addWidget(save);
  layout->addLayout(bar);

  m_plotArea = new QWidget(this);
  auto *area = new QHBoxLayout(m_plotArea);
  area->setContentsMargins(0, 0, 0, 0);
  area->setSpacing(2);
  m_canvas = new PlotCanvas(store, m_plotArea);
  m_legend = new QListWidget(m_plotArea);
  m_legend->setObjectName(QStringLiteral("PlotLegend"));
  m_legend->setFixedWidth(kLegendWidthPx);
  m_legend->setSelectionMode(QAbstractItemView::NoSelection);
  area->addWidget(m_canvas, 1);
  area->addWidget(m_legend);
  layout->addWidget(m_plotArea, 1);

  connect(m_window, &QComboBox::currentIndexChanged, this,
          [this](int index) { m_canvas->setSpanMs(windowSpansMs()[index]); });
  m_window->setCurrentIndex(kDefaultWindow);
  m_canvas->setSpanMs(windowSpansMs()[kDefaultWindow]);
  connect(m_pause, &QToolButton::toggled, m_canvas, &PlotCanvas::setPaused);
  connect(m_canvas, &PlotCanvas::pausedByUser, this, [this] { m_pause->setChecked(true); });
  connect(m_legend, &QListWidget::itemChanged, this, [this] {
    std::vector<bool> shown;
    for (int i = 0; i < m_legend->count(); ++i)
      shown.push_back(m_legend->item(i)->checkState() == Qt::Checked);
    m_canvas->setShown(std::move(shown));
  });
  connect(saveImage, &QAction::triggered, this, &PlotPane::saveImageRequested);
  connect(saveData, &QAction::triggered, this, &PlotPane::saveDataRequested);

  m_refresh = new QTimer(this);
  m_refresh->setInterval(kRefresh);
  connect(m_refresh, &QTimer::timeout, this, &PlotPane::refresh);
}

void PlotPane::showEvent(QShowEvent *event) {
  m_refresh->start();
  refresh();
  QWidget::showEvent(event);
}

void PlotPane::hideEvent(QHideEvent *event) {
  m_refresh->stop();
  QWidget::hideEvent(event);
}

void PlotPane::refresh() {
  // A line the logger left open is read after the same pause as the log's.
  m_store->timePassed(QDateTime::currentMSecsSinceEpoch());
  updateLegend();
  if (m_store->revision() != m_drawnRevision) {
    m_drawnRevision = m_store->revision();
    m_canvas->update();
  }
}

void PlotPane::updateLegend() {
  const auto &series = m_store->series();
  if (size_t(m_legend->count()) > series.size())
    m_legend->clear(); // the store was emptied
  for (size_t i = m_legend->count(); i < series.size(); ++i) {
    QPixmap swatch(12, 12);
    swatch.fill(seriesColour(int(i)));
    // The name comes from the logger: plain text, as any text from a peer.
    auto *item = new QListWidgetItem(QIcon(swatch), QString::fromLatin1(series[i].name));
    item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsUserCheckable);
    item->setCheckState(Qt::Checked);
    m_legend->addItem(item);
  }
}

QImage PlotPane::plotImage(const QString &sessionName) {
  refresh();
  const QImage plot = m_plotArea->grab().toImage();
  if (sessionName.isEmpty())
    return plot;
  const qreal scale = plot.devicePixelRatio();
  const int captionHeight = fontMetrics().height() + 6;
  QImage image(plot.width(), plot.height() + int(captionHeight * scale), plot.format());
  image.setDevicePixelRatio(scale);
  image.fill(Qt::white);
  QPainter painter(&image);
  painter.setPen(kLabelColour);
  painter.drawText(QRectF(4, 0, plot.width() / scale - 8, captionHeight),
                   Qt::AlignLeft | Qt::AlignVCenter, imageCaption(sessionName));
  painter.drawImage(QPointF(0, captionHeight), plot);
  return image;
}

QString PlotPane::imageCaption(const QString &sessionName) const {
  if (m_store->isEmpty())
    return sessionName;
  const auto [from, to] = m_canvas->visibleRange();
  auto local = [](qint64 ms) {
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
  };
  return QStringLiteral("%1, %2 to %3").arg(sessionName, local(from), local(to));
}

void PlotPane::setWindowIndex(int index) { m_window->setCurrentIndex(index); }
void PlotPane::setPaused(bool paused) { m_pause->setChecked(paused); }
bool PlotPane::paused() const { return m_pause->isChecked(); }

void PlotPane::setSeriesShown(int index, bool shown) {
  updateLegend();
  if (QListWidgetItem *item = m_legend->item(index))
    item->setCheckState(shown ? Qt::Checked : Qt::Unchecked);
}

// --- canvas -------------------------------------------------------------------

PlotCanvas::PlotCanvas(const SeriesStore *store, QWidget *parent)
    : QWidget(parent), m_store(store) {
  setObjectName(QStringLiteral("PlotCanvas"));
  setMouseTracking(true);
  setMinimumSize(160, 120);
  setAttribute(Qt::WA_OpaquePaintEvent);
}

void PlotCanvas::setSpanMs(qint64 spanMs) {
  m_spanMs = spanMs;
  update();
}

void PlotCanvas::setPaused(bool paused) {
  if (paused == m_paused)
    return;
  if (paused)
    m_pausedEndMs = visibleRange().second;
  m_paused = paused;
  update();
}

void PlotCanvas::setShown(std::vector<bool> shown) {
  m_shown = std::move(shown);
  update();
}

bool PlotCanvas::seriesShown(size_t index) const {
  return index >= m_shown.size() || m_shown[index];
}

std::pair<qint64, qint64> PlotCanvas::visibleRange() const {
  if (m_store->isEmpty())
    return {0, 0};
  // One past the newest point, so it is drawn.
  const qint64 end = m_paused ? m_pausedEndMs : m_store->lastTimeMs() + 1;
  // Until the readings fill the chosen window, they fill the width.
  const qint64 span = m_spanMs > 0 ? std::min(m_spanMs, collectedSpanMs()) : collectedSpanMs();
  return {end - span, end};
}

qint64 PlotCanvas::collectedSpanMs() const {
  return std::max(kMinSpanMs, m_store->lastTimeMs() + 1 - m_store->firstTimeMs());
}

QRect PlotCanvas::plotRect() const {
  const int labelWidth = fontMetrics().horizontalAdvance(QStringLiteral("-0.000e+00"));
  const int lineHeight = fontMetrics().height();
  return rect().adjusted(labelWidth + 6, lineHeight / 2 + 2, -8, -(lineHeight + 6));
}

std::vector<DecimatedSeries> PlotCanvas::decimateShown(qint64 from, qint64 to, int columns) const {
  const auto &series = m_store->series();
  std::vector<DecimatedSeries> curves(series.size());
  for (size_t i = 0; i < series.size(); ++i)
    if (seriesShown(i))
      curves[i] = decimate(series[i], from, to, columns);
  return curves;
}

std::pair<double, double> PlotCanvas::valueRange(const std::vector<DecimatedSeries> &curves) {
  double low = INFINITY, high = -INFINITY;
  for (const DecimatedSeries &curve : curves)
    for (const auto &column : curve.columns)
      if (column.any) {
        low = std::min(low, column.low);
        high = std::max(high, column.high);
      }
  if (low > high)
    return {0, 1};
  low = std::clamp(low, -kAxisLimit, kAxisLimit);
  high = std::clamp(high, -kAxisLimit, kAxisLimit);
  const double margin = low < high ? (high - low) * 0.05 : std::abs(low) * 0.05;
  if (low - margin < high + margin)
    return {low - margin, high + margin};
  // Equal values a margin cannot widen: 0, or the tiniest numbers.
  return {low - 1, high + 1};
}

void PlotCanvas::paintEvent(QPaintEvent *) {
  QPainter painter(this);
  painter.fillRect(rect(), Qt::white);
  const QRect area = plotRect();
  if (area.width() < 2 || area.height() < 2)
    return;
  painter.setPen(QColor(0x60, 0x60, 0x60));
  painter.drawRect(area.adjusted(0, 0, -1, -1));
  if (m_store->isEmpty()) {
    painter.drawText(area, Qt::AlignCenter, QStringLiteral("No readings yet"));
    return;
  }
  const auto [from, to] = visibleRange();
  const int columns = area.width();
  const std::vector<DecimatedSeries> curves = decimateShown(from, to, columns);
  const auto axis = valueRange(curves);
  auto xOf = [&](qint64 t) { return xOfTime(t, from, to, area); };
  auto yOf = [&](double v) { return yOfValue(v, axis, area); };
  drawValueGrid(painter, area, axis);
  drawTimeGrid(painter, area, from, to);

  // Curves: one low/high pair per pixel column, joined in arrival order.
  painter.setClipRect(area.adjusted(1, 1, -1, -1));
  for (size_t i = 0; i < curves.size(); ++i) {
    const DecimatedSeries &d = curves[i];
    if (d.columns.empty())
      continue;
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
    painter.setPen(QPen(seriesColour(int(i)), kCurveWidthPx));
    if (line.size() == 4 && !d.hasBefore && !d.hasAfter)
      painter.drawEllipse(line.front(), kCurveWidthPx, kCurveWidthPx); // a lone point
    else
      painter.drawPolyline(line);
  }
}

void PlotCanvas::drawValueGrid(QPainter &painter, const QRect &area,
                               std::pair<double, double> axis) const {
  const double step = niceStep(axis.second - axis.first, std::max(2, area.height() / 40));
  forEachValueTick(axis.first, axis.second, step, [&](double v) {
    const int y = int(std::lround(yOfValue(v, axis, area)));
    painter.setPen(kGridColour);
    painter.drawLine(area.left() + 1, y, area.right() - 1, y);
    painter.setPen(kLabelColour);
    const QString text = QString::number(std::abs(v) < step / 1e6 ? 0.0 : v, 'g', 6);
    painter.drawText(QRect(0, y - 10, area.left() - 4, 20), Qt::AlignRight | Qt::AlignVCenter,
                     text);
  });
}

void PlotCanvas::drawTimeGrid(QPainter &painter, const QRect &area, qint64 from, qint64 to) const {
  const qint64 step = niceTimeStep(to - from, std::max(2, area.width() / 90));
  // Steps fall on whole local minutes and hours, as a clock shows them.
  const qint64 offsetMs = qint64(QDateTime::fromMSecsSinceEpoch(from).offsetFromUtc()) * 1000;
  const qint64 first = (from + offsetMs + step - 1) / step * step - offsetMs;
  const qint64 count = first < to ? std::min((to - 1 - first) / step + 1, kMaxTicks) : 0;
  for (qint64 i = 0; i < count; ++i) {
    const qint64 t = first + i * step;
    const int x = int(std::lround(xOfTime(t, from, to, area)));
    painter.setPen(kGridColour);
    painter.drawLine(x, area.top() + 1, x, area.bottom() - 1);
    painter.setPen(kLabelColour);
    // A label at the right edge moves in rather than being cut.
    const QString text = timeLabel(t, step);
    const int labelWidth = fontMetrics().horizontalAdvance(text);
    const int left = std::min(x - labelWidth / 2, width() - labelWidth - 1);
    painter.drawText(QRect(left, area.bottom() + 3, labelWidth, fontMetrics().height()),
                     Qt::AlignLeft | Qt::AlignTop, text);
  }
}

QString PlotCanvas::pointNear(QPoint at) const {
  const QRect area = plotRect();
  if (m_store->isEmpty() || !area.contains(at))
    return {};
  const auto [from, to] = visibleRange();
  const auto axis = valueRange(decimateShown(from, to, area.width()));
  const double msPerPx = double(to - from) / area.width();
  const qint64 t = from + qint64((at.x() - area.left()) * msPerPx);
  const auto &series = m_store->series();
  double best = kNearPx;
  QString text;
  for (size_t i = 0; i < series.size(); ++i) {
    if (!seriesShown(i))
      continue;
    const SeriesStore::Point *p = nearestPoint(series[i], t);
    if (!p || p->timeMs < from || p->timeMs >= to)
      continue;
    const double x = xOfTime(p->timeMs, from, to, area);
    const double y = yOfValue(p->value, axis, area);
    const double distance = std::hypot(x - at.x(), y - at.y());
    if (distance <= best) {
      best = distance;
      text = QStringLiteral("%1 = %2 at %3")
                 .arg(QString::fromLatin1(series[i].name), QString::number(p->value, 'g', 10),
                      QDateTime::fromMSecsSinceEpoch(p->timeMs).toString(
                          QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")));
    }
  }
  return text;
}

void PlotCanvas::wheelEvent(QWheelEvent *event) {
  const QRect area = plotRect();
  if (m_store->isEmpty() || area.width() < 2)
    return;
  const auto [from, to] = visibleRange();
  // Each notch zooms by a quarter, about the time under the pointer.
  const double factor = std::pow(1.25, -event->angleDelta().y() / 120.0);
  // Clamped while still a double: far out, the product outgrows any qint64.
  const qint64 span =
      qint64(std::clamp(double(to - from) * factor, double(kMinSpanMs), double(collectedSpanMs())));
  const double share =
      std::clamp(double(event->position().x() - area.left()) / area.width(), 0.0, 1.0);
  const qint64 pivot = from + qint64((to - from) * share);
  m_spanMs = span;
  if (m_paused)
    m_pausedEndMs = pivot + qint64(span * (1 - share));
  update();
  event->accept();
}

void PlotCanvas::mousePressEvent(QMouseEvent *event) {
  if (event->button() != Qt::LeftButton || m_store->isEmpty())
    return;
  m_dragging = true;
  m_dragX = int(event->position().x());
  m_dragEndMs = visibleRange().second;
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
  const QRect area = plotRect();
  const auto [from, to] = visibleRange();
  const qint64 shift = qint64(double(at.x() - m_dragX) * (to - from) / std::max(1, area.width()));
  if (!m_paused) {
    // Looking back stops the view from following, as Pause does.
    m_paused = true;
    emit pausedByUser();
  }
  m_pausedEndMs = m_dragEndMs - shift;
  update();
}

void PlotCanvas::mouseReleaseEvent(QMouseEvent *) { m_dragging = false; }

} // namespace qrl
