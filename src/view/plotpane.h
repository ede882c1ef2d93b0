#pragma once

#include "view/plotcanvas.h"

#include <QElapsedTimer>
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

// The plot beside a session's terminal: the curves of a series store over a
// time window that follows new data, a legend whose check boxes show or hide
// each series, Pause, Follow (back to the chosen window after a zoom or a drag,
// which the window selector shows as "Custom") and the choice of one value axis
// or one strip per series. It redraws at most kRefresh apart, and only when the
// store has news, so a fast stream costs the same as a slow one; a long view,
// whose picture moves by a pixel in more than kRefresh, redraws as it moves.
class PlotPane : public QWidget {
  Q_OBJECT
public:
  static constexpr std::chrono::milliseconds kRefresh{250};
  // A view whose pixel column lasts longer than kRefresh redraws once a column
  // has passed, but at least this often, so new readings show soon.
  static constexpr std::chrono::milliseconds kSlowestRefresh{1000};
  // The windows offered, in the order shown; 0 is "everything".
  static const std::vector<qint64> &windowSpansMs();
  static constexpr int kDefaultWindow = 1; // 10 min
  // The window selector's last entry, shown (not chosen) while the view is custom.
  static constexpr int kCustomWindow = 4;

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
  QComboBox *windowSelector() const { return m_window; }
  QComboBox *layoutSelector() const { return m_layout; }
  QToolButton *followButton() const { return m_follow; }

signals:
  void saveImageRequested();
  void saveDataRequested();

protected:
  void showEvent(QShowEvent *event) override;
  void hideEvent(QHideEvent *event) override;

private:
  void updateLegend();
  // The timer's refresh: as refresh(), once the view has moved enough to show.
  void refreshWhenDue();
  // Pause, Follow and the window selector say what the canvas shows.
  void showViewState();
  SeriesStore *m_store;
  PlotCanvas *m_canvas;
  QListWidget *m_legend;
  QComboBox *m_window;
  QComboBox *m_layout;
  QToolButton *m_pause;
  QToolButton *m_follow;
  int m_chosenWindow = kDefaultWindow;
  QWidget *m_plotArea;
  QTimer *m_refresh;
  quint64 m_drawnRevision = 0;
  QElapsedTimer m_sinceDrawn;
};

} // namespace qrl
