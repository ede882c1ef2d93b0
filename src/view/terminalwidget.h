#pragma once

#include "comms/bytesink.h"
#include "terminal/screen.h"
#include "terminal/textsearch.h"

#include <QAbstractScrollArea>
#include <QKeySequence>
#include <QList>
#include <QImage>
#include <QPoint>
#include <QRegion>
#include <QTimer>

#include <chrono>
#include <functional>

class QLabel;
class QMenu;

namespace qrl {

class X11Surface;

// The terminal screen on a window: paints the cell grid, turns keys and mouse
// drags into signals and clipboard copies, and repaints in batches so a fast
// stream does not cost a paint per byte.
class TAdTerminal : public QAbstractScrollArea, public ByteSink {
  Q_OBJECT

public:
  using BytesHook = std::function<void(QByteArrayView)>;

  // Changed rows are drawn after this many received bytes, or after the delay.
  static constexpr int kRepaintBytes = 200;
  static constexpr std::chrono::milliseconds kRepaintDelay{100};
  static constexpr int kCellHeightPx = 19;

  explicit TAdTerminal(QWidget *parent = nullptr);
  ~TAdTerminal() override;

  TerminalScreen &screen() { return m_screen; }
  const TerminalScreen &screen() const { return m_screen; }

  // Inactive: received bytes are dropped unseen and uncaptured.
  void setActive(bool active) { m_active = active; }
  bool isActive() const { return m_active; }

  // Sees the raw bytes first (capture), then the renderer draws them. Without a
  // render hook the bytes are drawn as plain text.
  void setRawHook(BytesHook hook) { m_rawHook = std::move(hook); }
  void setRenderHook(BytesHook hook) { m_renderHook = std::move(hook); }
  // Runs whenever received bytes are drawn: at most kRepaintDelay after they
  // came, so whatever the screen shows can be made durable there.
  void setDrawnHook(std::function<void()> hook) { m_drawnHook = std::move(hook); }

  void receive(QByteArrayView bytes) override;
  bool mayReceiveLate() const override { return true; }

  // Screen operations that also bring the window up to date.
  void clearAll();
  void clearScreen();
  void setCursor(int row, int column);
  // Draws whatever changed in the screen model now (after direct model edits).
  void refresh();

  // Puts the selection on the clipboard; false (clipboard untouched) without one.
  bool copySelection();
  // Shown on right click, besides the contextMenuRequested signal.
  void setContextMenu(QMenu *menu) { m_menu = menu; }
  // The window's own keys: pressed while their command is not offered they
  // send nothing, rather than the control byte of their letter.
  void setReservedKeys(QList<QKeySequence> keys) { m_reservedKeys = std::move(keys); }
  QMenu *contextMenu() const { return m_menu; }

  // Scrollback: the view follows the screen (live) or stays on lines of the
  // history while new data arrives, with a marker saying new lines came.
  bool isScrolledBack() const { return !m_live; }
  void scrollToLive();
  // Moves the view by whole lines, negative towards older ones.
  void scrollLines(int delta);
  qint64 viewTopLine() const;
  // Rows of cells the viewport shows whole.
  int visibleRows() const;
  bool newLinesMarked() const;
  void setHistoryRows(int rows);

  // Find: every match of the text is highlighted; findNext moves the current
  // match and brings it into view. False when there is no match.
  void setSearch(const QString &text, bool caseSensitive);
  bool findNext(bool forward, bool wrap);
  TextMatch currentMatch() const { return m_match; }

  QSize cellSize() const { return {m_cellWidth, m_cellHeight}; }
  // The cell (row, column from 1) under a viewport position, clamped to the grid.
  QPoint cellAt(QPoint viewportPos) const;
  // The line (history and screen numbering) and column under a viewport position.
  std::pair<qint64, int> lineAt(QPoint viewportPos) const;
  QSize sizeHint() const override;

signals:
  // A typed character as the one byte to send.
  void keyPressChar(char byte);
  void backspacePressed();
  // F1 to F12, as 0 to 11: they send nothing of their own.
  void functionKeyPressed(int index);
  // Every key release that is not an auto-repeat.
  void keyReleased(int qtKey);
  void selectionCopied();
  void contextMenuRequested(QPoint globalPos);

protected:
  void paintEvent(QPaintEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void scrollContentsBy(int dx, int dy) override;
  void keyPressEvent(QKeyEvent *event) override;
  void wheelEvent(QWheelEvent *event) override;
  void keyReleaseEvent(QKeyEvent *event) override;
  void mousePressEvent(QMouseEvent *event) override;
  void mouseMoveEvent(QMouseEvent *event) override;
  void mouseReleaseEvent(QMouseEvent *event) override;
  void contextMenuEvent(QContextMenuEvent *event) override;
  bool focusNextPrevChild(bool next) override;
  void changeEvent(QEvent *event) override;

private:
  void setupFont();
  void updateScrollBars();
  void buildGlyphAtlas(qreal dpr);
  // Draws the view's cells that lie in dirty.
  void paintCells(QPainter &p, const QRect &dirty, qreal dpr);
  void paintOnSurface(X11Surface &surface, const QRegion &region);
  // The one way the view is asked to draw or move its picture: on an X
  // display the terminal draws straight onto its window, and what waits to be
  // drawn must move along with a scroll.
  void updateView();
  void updateView(const QRegion &region);
  void scrollView(int dy, const QRect &area);
  QRect drawCells(QPainter &p, QPoint at, const char *cells, const quint8 *styles, int count,
                  qreal dpr);
  QRect rowRect(int row) const;
  // The part of the viewport the cell grid covers.
  QRect gridRect() const;
  void scheduleRepaint(qsizetype bytes);
  void flushRepaint();
  void cancelDrag();
  // Sets the vertical bar from the history's size and the view's place in it,
  // without repainting: the caller knows what changed on the viewport.
  void syncScrollBar();
  void catchUpScrollBar();
  void syncScrollBarSoon();
  int scrollMaximum() const;
  int liveOffset() const;
  int liveValue() const;
  void repaintScrolledBack(quint32 dirtyRows, bool newData);
  void placeNewLinesMarker();
  void showLine(qint64 line);
  // A key that goes to the logger brings the view back to the live screen.
  void typed(char byte);

  TerminalScreen m_screen;
  bool m_active = false;
  BytesHook m_rawHook;
  BytesHook m_renderHook;
  std::function<void()> m_drawnHook;
  quint8 m_plainLastRx = 0;

  QTimer m_repaintTimer;
  // The scroll bar catches up with the history once a second, live or scrolled
  // back: redrawing it with every frame cost more than the frame itself.
  QTimer m_scrollBarTimer;
  qsizetype m_bytesSincePaint = 0;
  int m_paintedCursorRow = 1;
  int m_paintedLiveOffset = 0;
  bool m_bellPending = false;

  QFont m_font;
  int m_cellWidth = 10;
  int m_cellHeight = kCellHeightPx;
  int m_ascent = 15;
  // One cell image per code: normal, inverted (cursor, selection), a match of
  // the find text and the current match, one strip each.
  QImage m_atlas;
  qreal m_atlasDpr = 0;
  // A row of cells put together from the atlas before it goes on screen.
  QImage m_rowImage;
  class View;
  View *m_view = nullptr;
  // Drawn straight onto the window: the view's picture is put together here,
  // and what is yet to be drawn is known, so a scroll can take it along.
  QImage m_frame;
  QRegion m_unpainted;

  bool m_live = true;
  // The line at the top of the view while scrolled back.
  qint64 m_viewTop = 0;
  bool m_syncingScroll = false;
  // What the bar was last set for: its values count lines from this one, and
  // this value is the live view.
  qint64 m_barFirstLine = 0;
  int m_barLiveValue = 0;
  QLabel *m_newLines = nullptr;

  TextSearch m_search;
  TextMatch m_match;

  bool m_dragging = false;
  QList<QKeySequence> m_reservedKeys;
  qint64 m_anchorLine = 0;
  int m_anchorColumn = 1;
  QMenu *m_menu = nullptr;
};

} // namespace qrl
