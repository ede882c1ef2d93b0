#pragma once

#include "plot/plotaxes.h"
#include "plot/seriesstore.h"

#include <QRect>
#include <QWidget>

#include <optional>
#include <vector>

namespace qrl {

// Axis labels and the legend's text.
inline const QColor kPlotLabelColour(0x30, 0x30, 0x30);

// The colour of the series at `index` in the store, the same in curve and legend.
QColor seriesColour(int index);
// A series' name with its unit, as legend and strips show it: "V [V]".
QString seriesTitle(const SeriesStore::Series &series);

// The axes and curves of a series store, decimated to one low/high pair per
// pixel column, on one value axis or in one strip per series (sharing the time
// axis). The view follows the chosen window's newest readings until a zoom or a
// drag makes it custom (which holds it, as Pause does); follow() returns.
// The wheel zooms the time axis about the pointer; pointing at a curve tells
// its nearest point.
class PlotCanvas : public QWidget {
  Q_OBJECT
public:
  enum class Layout { Automatic, OneAxis, Strips };

  explicit PlotCanvas(const SeriesStore *store, QWidget *parent = nullptr);

  void setSpanMs(qint64 spanMs); // the chosen window; 0: everything
  void setPaused(bool paused);
  bool paused() const { return m_held.has_value(); }
  // Back to the chosen window, following the newest readings.
  void follow();
  // Zoomed or dragged away from the chosen window.
  bool custom() const { return m_customSpanMs > 0; }
  void setShown(std::vector<bool> shown);
  // Automatic: strips while on one axis a visible series would fill less than
  // a tenth of it.
  void setLayout(Layout layout);
  bool showsStrips() const;
  // The time range drawn now, [first, second).
  std::pair<qint64, qint64> visibleRange() const;
  // "name = value at time" of the curve point nearest `at`, empty when none is close.
  QString pointNear(QPoint at) const;
  // How long a pixel column of the view lasts.
  qint64 msPerPixel() const;
  // Where each shown series is drawn (empty until drawn): its strip's rectangle.
  QRect stripOf(size_t series) const;

signals:
  // Paused, custom or followed again: for the pane's controls.
  void viewChanged();
  void stripsChanged(bool strips);

protected:
  void paintEvent(QPaintEvent *event) override;
  void wheelEvent(QWheelEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;

private:
  struct Strip {
    QRect area;
    std::pair<double, double> axis;
    ValueTicks ticks;
    std::vector<size_t> series;
  };
  // What a paint draws, kept for pointing at it until the next.
  struct Frame {
    qint64 from = 0, to = 0;
    QRect plot; // all strips, and the time axis under them
    std::vector<Strip> strips;
    std::vector<DecimatedSeries> curves; // by series, empty where hidden
    TimeTicks time;
  };

  // From the oldest reading to just past the newest, at least a second.
  qint64 collectedSpanMs() const;
  bool seriesShown(size_t index) const;
  void hold(std::pair<qint64, qint64> range);
  Frame layOut();
  std::vector<Strip> stripsFor(const std::vector<std::pair<double, double>> &extremes,
                               const std::vector<size_t> &drawn, QRect plot);
  void drawStrip(QPainter &painter, const Frame &frame, const Strip &strip) const;
  void drawTimeAxis(QPainter &painter, const Frame &frame) const;
  void drawCurve(QPainter &painter, const Frame &frame, const Strip &strip, size_t series) const;

  const SeriesStore *m_store;
  std::vector<bool> m_shown;
  qint64 m_spanMs = 0;
  qint64 m_customSpanMs = 0;                       // 0: the chosen window's
  std::optional<std::pair<qint64, qint64>> m_held; // paused: the range kept
  Layout m_layout = Layout::Automatic;
  bool m_autoStrips = false;
  Frame m_frame;
  bool m_dragging = false;
  int m_dragX = 0;
  std::pair<qint64, qint64> m_dragRange;
};

} // namespace qrl
