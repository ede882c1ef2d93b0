#pragma once

#include "comms/bytesink.h"
#include "terminal/screen.h"

#include <QAbstractScrollArea>
#include <QPixmap>
#include <QPoint>
#include <QTimer>

#include <chrono>
#include <functional>

class QMenu;

namespace qrl {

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
  QMenu *contextMenu() const { return m_menu; }

  QSize cellSize() const { return {m_cellWidth, m_cellHeight}; }
  // The cell (row, column from 1) under a viewport position, clamped to the grid.
  QPoint cellAt(QPoint viewportPos) const;
  QSize sizeHint() const override;

signals:
  // A typed character as the one byte to send.
  void keyPressChar(char byte);
  void backspacePressed();
  // Every key release that is not an auto-repeat.
  void keyReleased(int qtKey);
  void selectionCopied();
  void contextMenuRequested(QPoint globalPos);

protected:
  void paintEvent(QPaintEvent *event) override;
  void resizeEvent(QResizeEvent *event) override;
  void scrollContentsBy(int dx, int dy) override;
  void keyPressEvent(QKeyEvent *event) override;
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
  QRect rowRect(int row) const;
  // The part of the viewport the cell grid covers.
  QRect gridRect() const;
  void scheduleRepaint(qsizetype bytes);
  void flushRepaint();
  void cancelDrag();

  TerminalScreen m_screen;
  bool m_active = false;
  BytesHook m_rawHook;
  BytesHook m_renderHook;
  std::function<void()> m_drawnHook;
  quint8 m_plainLastRx = 0;

  QTimer m_repaintTimer;
  qsizetype m_bytesSincePaint = 0;
  int m_paintedCursorRow = 1;
  bool m_bellPending = false;

  QFont m_font;
  int m_cellWidth = 10;
  int m_cellHeight = kCellHeightPx;
  int m_ascent = 15;
  // One cell image per code, normal on the first strip and inverted on the second.
  QPixmap m_atlas;
  qreal m_atlasDpr = 0;

  bool m_dragging = false;
  QPoint m_anchor;
  QMenu *m_menu = nullptr;
};

} // namespace qrl
