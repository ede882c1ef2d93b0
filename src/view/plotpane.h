#pragma once

#include <QColor>
#include <QImage>
#include <QWidget>

#include <chrono>
#include <vector>

class QComboBox;
class QPainter;
class QListWidget;
class QToolButton;
class QTimer;

namespace qrl {

class SeriesStore;
class PlotCanvas;
struct DecimatedSeries;

// The colour of the series at `index` in the store, the same in curve and legend.
QColor seriesColour(int index);

// The plot beside a session's terminal: the curves of a series store over a
// time window that follows new data, a legend whose check boxes show or hide
// each series, and Pause. It redraws at most kRefresh apart, and only when the
// store has news, so a fast stream costs the same as a slow one.
class PlotPane : public QWidget {
  Q_OBJECT
public:
  static constexpr std::chrono::milliseconds kRefresh{250};
  // The windows offered, in the order shown; 0 is "everything".
  static const std::vector<qint64> &windowSpansMs();
  static constexpr int kDefaultWindow = 1; // 10 min

  // The store outlives the pane; the pane ends its open line after a pause.
  explicit PlotPane(SeriesStore *store, QWidget *parent = nullptr);

  // The curves and the legend, as "Save plot as PNG" writes them: under
  // imageCaption(sessionName) unless the name is empty.
  QImage plotImage(const QString &sessionName);
  // "site, 2026-12-14 10:30:00 to 2026-12-14 10:40:00": whose readings, and when.
  QString imageCaption(const QString &sessionName) const;
  // Brings the legend and curves up to date now instead of at the next refresh.
  void refresh();
  void setWindowIndex(int index);
  void setPaused(bool paused);
  bool paused() const;
  void setSeriesShown(int index, bool shown);
  PlotCanvas *canvas() const { return m_canvas; }
  QListWidget *legend() const { return m_legend; }

signals:
  void saveImageRequested();
  void saveDataRequested();

protected:
  void showEvent(QShowEvent *event) override;
  void hideEvent(QHideEvent *event) override;

private:
  void updateLegend();
  SeriesStore *m_store;
  PlotCanvas *m_canvas;
  QListWidget *m_legend;
  QComboBox *m_window;
  QToolButton *m_pause;
  QWidget *m_plotArea;
  QTimer *m_refresh;
  quint64 m_drawnRevision = 0;
};

// The axes and curves of a series store, decimated to one low/high pair per
// pixel column. The wheel zooms the time axis, dragging pans (and pauses);
// pointing at a curve tells its nearest point.
class PlotCanvas : public QWidget {
  Q_OBJECT
public:
  explicit PlotCanvas(const SeriesStore *store, QWidget *parent = nullptr);

  void setSpanMs(qint64 spanMs); // 0: everything
  void setPaused(bool paused);
  bool paused() const { return m_paused; }
  void setShown(std::vector<bool> shown);
  // The time range drawn now, [first, second).
  std::pair<qint64, qint64> visibleRange() const;
  // "name = value at time" of the curve point nearest `at`, empty when none is close.
  QString pointNear(QPoint at) const;

signals:
  void pausedByUser();

protected:
  void paintEvent(QPaintEvent *event) override;
  void wheelEvent(QWheelEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;

private:
  QRect plotRect() const;
  // From the oldest reading to just past the newest, at least a second.
  qint64 collectedSpanMs() const;
  bool seriesShown(size_t index) const;
  // Each series decimated to the columns, empty where the series is hidden.
  std::vector<DecimatedSeries> decimateShown(qint64 from, qint64 to, int columns) const;
  static std::pair<double, double> valueRange(const std::vector<DecimatedSeries> &curves);
  void drawValueGrid(QPainter &painter, const QRect &area, std::pair<double, double> axis) const;
  void drawTimeGrid(QPainter &painter, const QRect &area, qint64 from, qint64 to) const;
  const SeriesStore *m_store;
  std::vector<bool> m_shown;
  qint64 m_spanMs = 0;
  bool m_paused = false;
  qint64 m_pausedEndMs = 0;
  bool m_dragging = false;
  int m_dragX = 0;
  qint64 m_dragEndMs = 0;
};

} // namespace qrl
