#include "view/terminalwidget.h"

#include "platform/ticks.h"
#include "terminal/cp437.h"
#include "terminal/ttyemulator.h"
#include "view/sound.h"

#include <QClipboard>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <QScrollBar>

#include <algorithm>
#include <cmath>
#include <utility>

namespace qrl {
namespace {

const QColor kBackground(Qt::black);
const QColor kForeground(0xC0, 0xC0, 0xC0);

// The character drawn for a cell: controls never reach a cell from the wire,
// so they show blank; DEL is the OEM house glyph.
QChar glyphFor(int code) {
  if (code < 0x20)
    return QChar(u' ');
  if (code == 0x7F)
    return QChar(u'\u2302');
  return QChar(cp437ToUnicode(static_cast<quint8>(code)));
}

} // namespace

TAdTerminal::TAdTerminal(QWidget *parent) : QAbstractScrollArea(parent) {
  setObjectName(QStringLiteral("AdTerminal"));
  setFocusPolicy(Qt::StrongFocus);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
  viewport()->setCursor(Qt::IBeamCursor);
  QPalette pal = viewport()->palette();
  pal.setColor(QPalette::Window, kBackground);
  viewport()->setPalette(pal);
  viewport()->setAutoFillBackground(false);

  setupFont();

  m_repaintTimer.setSingleShot(true);
  connect(&m_repaintTimer, &QTimer::timeout, this, [this] { flushRepaint(); });

  // Bells are gathered and rung once per repaint: a stream of BEL bytes must not
  // flood the desktop with beeps.
  m_screen.setBellHandler([this] { m_bellPending = true; });
}

TAdTerminal::~TAdTerminal() = default;

void TAdTerminal::setupFont() {
  m_font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  m_font.setStyleHint(QFont::TypeWriter);
  m_font.setKerning(false);
  // The largest pixel size whose line still fits the fixed cell height.
  int px = kCellHeightPx;
  for (; px > 6; --px) {
    m_font.setPixelSize(px);
    if (QFontMetrics(m_font).height() <= kCellHeightPx)
      break;
  }
  const QFontMetrics fm(m_font);
  m_cellWidth = std::max(1, fm.horizontalAdvance(QLatin1Char('W')));
  m_cellHeight = kCellHeightPx;
  m_ascent = fm.ascent() + (kCellHeightPx - fm.height()) / 2;
  m_atlas = QPixmap();
  m_atlasDpr = 0;
  updateScrollBars();
}

void TAdTerminal::buildGlyphAtlas(qreal dpr) {
  QImage img(QSize(256 * m_cellWidth, 2 * m_cellHeight) * dpr, QImage::Format_ARGB32_Premultiplied);
  img.setDevicePixelRatio(dpr);
  img.fill(kBackground);
  QPainter p(&img);
  p.fillRect(QRect(0, m_cellHeight, 256 * m_cellWidth, m_cellHeight), kForeground);
  p.setFont(m_font);
  const QFontMetrics fm(m_font);
  for (int code = 0; code < 256; ++code) {
    const QString glyph(glyphFor(code));
    // Shades, lines and blocks fill the whole cell height so boxes join up row to row.
    const bool stretch = code >= 0xB0 && code <= 0xDF;
    for (int inverted = 0; inverted < 2; ++inverted) {
      const QRect cell(code * m_cellWidth, inverted * m_cellHeight, m_cellWidth, m_cellHeight);
      p.setClipRect(cell);
      p.setPen(inverted ? kBackground : kForeground);
      if (stretch) {
        p.save();
        p.translate(cell.topLeft());
        p.scale(1.0, qreal(m_cellHeight) / fm.height());
        p.drawText(QPoint(0, fm.ascent()), glyph);
        p.restore();
      } else {
        p.drawText(QPoint(cell.left(), cell.top() + m_ascent), glyph);
      }
    }
  }
  p.end();
  m_atlas = QPixmap::fromImage(img);
  m_atlasDpr = dpr;
}

QSize TAdTerminal::sizeHint() const {
  const int frame = 2 * frameWidth();
  return {TerminalScreen::kColumns * m_cellWidth + frame,
          TerminalScreen::kRows * m_cellHeight + frame};
}

void TAdTerminal::updateScrollBars() {
  const QSize grid(TerminalScreen::kColumns * m_cellWidth, TerminalScreen::kRows * m_cellHeight);
  // Decide on the bars from the room without them, or a bar that shrinks the
  // viewport could keep itself needed.
  const QSize room = maximumViewportSize();
  const bool fits = grid.width() <= room.width() && grid.height() <= room.height();
  const QSize view = fits ? room : viewport()->size();
  horizontalScrollBar()->setRange(0, std::max(0, grid.width() - view.width()));
  horizontalScrollBar()->setPageStep(view.width());
  horizontalScrollBar()->setSingleStep(m_cellWidth);
  verticalScrollBar()->setRange(0, std::max(0, grid.height() - view.height()));
  verticalScrollBar()->setPageStep(view.height());
  verticalScrollBar()->setSingleStep(m_cellHeight);
}

QRect TAdTerminal::gridRect() const {
  const QRect grid(-horizontalScrollBar()->value(), -verticalScrollBar()->value(),
                   TerminalScreen::kColumns * m_cellWidth, TerminalScreen::kRows * m_cellHeight);
  return grid & viewport()->rect();
}

QRect TAdTerminal::rowRect(int row) const {
  return QRect(-horizontalScrollBar()->value(),
               (row - 1) * m_cellHeight - verticalScrollBar()->value(),
               TerminalScreen::kColumns * m_cellWidth, m_cellHeight);
}

QPoint TAdTerminal::cellAt(QPoint pos) const {
  const int x = pos.x() + horizontalScrollBar()->value();
  const int y = pos.y() + verticalScrollBar()->value();
  const int col = std::clamp(x / m_cellWidth + 1, 1, int(TerminalScreen::kColumns));
  const int row = std::clamp(y / m_cellHeight + 1, 1, int(TerminalScreen::kRows));
  return {col, row};
}

void TAdTerminal::receive(QByteArrayView bytes) {
  if (!m_active || bytes.isEmpty())
    return;
  if (m_rawHook)
    m_rawHook(bytes);
  if (m_renderHook)
    m_renderHook(bytes);
  else
    AdTTYEmulator::process(bytes, dmText, m_plainLastRx, m_screen);
  scheduleRepaint(bytes.size());
}

void TAdTerminal::scheduleRepaint(qsizetype bytes) {
  m_bytesSincePaint += bytes;
  if (m_bytesSincePaint >= kRepaintBytes) {
    flushRepaint();
    return;
  }
  if (!m_repaintTimer.isActive())
    m_repaintTimer.start(scaled(kRepaintDelay));
}

void TAdTerminal::flushRepaint() {
  m_repaintTimer.stop();
  if (std::exchange(m_bytesSincePaint, 0) > 0 && m_drawnHook)
    m_drawnHook();
  if (m_bellPending) {
    m_bellPending = false;
    playInformationSound();
  }
  const TerminalScreen::Changes changes = m_screen.takeChanges();
  quint32 dirty = changes.rows;
  // The block cursor leaves its old row (moved up with the picture) and
  // appears on the new one.
  const int oldCursorRow = m_paintedCursorRow - changes.scrolledLines;
  if (oldCursorRow >= 1)
    dirty |= 1u << (oldCursorRow - 1);
  dirty |= 1u << (m_screen.cursorRow() - 1);
  m_paintedCursorRow = m_screen.cursorRow();
  // A selection stays on its cells while the text moves: it cannot be moved.
  if (dirty == TerminalScreen::kAllRows || changes.scrolledLines >= TerminalScreen::kRows ||
      (changes.scrolledLines > 0 && m_screen.hasSelection())) {
    viewport()->update();
    return;
  }
  // A scrolling stream moves the picture already drawn and draws only the new rows.
  if (changes.scrolledLines > 0)
    viewport()->scroll(0, -changes.scrolledLines * m_cellHeight, gridRect());
  QRegion region;
  for (int row = 1; row <= TerminalScreen::kRows; ++row)
    if (dirty & (1u << (row - 1)))
      region += rowRect(row);
  viewport()->update(region);
}

void TAdTerminal::refresh() { flushRepaint(); }

void TAdTerminal::clearAll() {
  m_screen.clearAll();
  flushRepaint();
}

void TAdTerminal::clearScreen() {
  m_screen.clearScreen();
  flushRepaint();
}

void TAdTerminal::setCursor(int row, int column) {
  m_screen.setCursor(row, column);
  flushRepaint();
}

void TAdTerminal::paintEvent(QPaintEvent *event) {
  const qreal dpr = viewport()->devicePixelRatioF();
  if (m_atlas.isNull() || m_atlasDpr != dpr)
    buildGlyphAtlas(dpr);

  QPainter p(viewport());
  const QRect dirty = event->rect();
  p.fillRect(dirty, kBackground);

  const int xOff = horizontalScrollBar()->value();
  const int yOff = verticalScrollBar()->value();
  const int firstRow = std::max(1, (dirty.top() + yOff) / m_cellHeight + 1);
  const int lastRow =
      std::min<int>(TerminalScreen::kRows, (dirty.bottom() + yOff) / m_cellHeight + 1);
  const int firstCol = std::max(1, (dirty.left() + xOff) / m_cellWidth + 1);
  const int lastCol =
      std::min<int>(TerminalScreen::kColumns, (dirty.right() + xOff) / m_cellWidth + 1);
  const int curRow = m_screen.cursorRow();
  const int curCol = m_screen.cursorColumn();
  const qreal srcW = m_cellWidth * dpr;
  const qreal srcH = m_cellHeight * dpr;
  const bool wholePixels = dpr == std::round(dpr);

  for (int row = firstRow; row <= lastRow; ++row) {
    const char *cells = m_screen.rowData(row);
    const int y = (row - 1) * m_cellHeight - yOff;
    for (int col = firstCol; col <= lastCol; ++col) {
      const int code = static_cast<quint8>(cells[col - 1]);
      const bool inverted = m_screen.isSelected(row, col) || (row == curRow && col == curCol);
      if (code == ' ' && !inverted)
        continue;
      const QRectF src(code * srcW, inverted ? srcH : 0, srcW, srcH);
      const QPoint at((col - 1) * m_cellWidth - xOff, y);
      // Whole device pixels take the raster engine's plain copy, the cheap way.
      if (wholePixels)
        p.drawPixmap(at, m_atlas, src.toRect());
      else
        p.drawPixmap(QRectF(at, QSizeF(m_cellWidth, m_cellHeight)), m_atlas, src);
    }
  }
}

void TAdTerminal::resizeEvent(QResizeEvent *event) {
  QAbstractScrollArea::resizeEvent(event);
  updateScrollBars();
}

void TAdTerminal::scrollContentsBy(int, int) { viewport()->update(); }

void TAdTerminal::changeEvent(QEvent *event) {
  QAbstractScrollArea::changeEvent(event);
  if (event->type() == QEvent::FontChange)
    setupFont();
}

bool TAdTerminal::focusNextPrevChild(bool) {
  // Tab belongs to the logger, not to focus traversal.
  return false;
}

void TAdTerminal::keyPressEvent(QKeyEvent *event) {
  const int key = event->key();
  const Qt::KeyboardModifiers mods = event->modifiers();
  const bool ctrl = mods & Qt::ControlModifier;

  if (key == Qt::Key_Escape && m_dragging) {
    cancelDrag();
    return;
  }
  if (ctrl && (key == Qt::Key_C || key == Qt::Key_Insert) && m_screen.hasSelection()) {
    copySelection();
    return;
  }
  switch (key) {
  case Qt::Key_Backspace:
    emit backspacePressed();
    return;
  case Qt::Key_Return:
  case Qt::Key_Enter:
    emit keyPressChar('\r');
    return;
  case Qt::Key_Tab:
    emit keyPressChar('\t');
    return;
  case Qt::Key_Escape:
    emit keyPressChar('\x1b');
    return;
  case Qt::Key_Delete:
  case Qt::Key_Backtab:
    return;
  default:
    break;
  }
  if (ctrl && key >= Qt::Key_A && key <= Qt::Key_Z) {
    emit keyPressChar(static_cast<char>(key - Qt::Key_A + 1));
    return;
  }
  const QString text = event->text();
  if (text.isEmpty())
    return;
  // What is typed goes out in the code page the screen shows.
  for (char byte : cp437Encode(text))
    emit keyPressChar(byte);
}

void TAdTerminal::keyReleaseEvent(QKeyEvent *event) {
  // A held key repeats presses and releases; only the real release counts.
  if (!event->isAutoRepeat())
    emit keyReleased(event->key());
}

void TAdTerminal::mousePressEvent(QMouseEvent *event) {
  if (event->button() != Qt::LeftButton) {
    QAbstractScrollArea::mousePressEvent(event);
    return;
  }
  setFocus(Qt::MouseFocusReason);
  if (m_screen.hasSelection()) {
    m_screen.clearSelection();
    viewport()->update();
  }
  m_dragging = true;
  m_anchor = cellAt(event->position().toPoint());
}

void TAdTerminal::mouseMoveEvent(QMouseEvent *event) {
  if (!m_dragging)
    return;
  const QPoint cell = cellAt(event->position().toPoint());
  // A click that never leaves its cell selects nothing, so it cannot wipe the clipboard.
  if (!m_screen.hasSelection() && cell == m_anchor)
    return;
  m_screen.setSelection(m_anchor.y(), m_anchor.x(), cell.y(), cell.x());
  viewport()->update();
}

void TAdTerminal::mouseReleaseEvent(QMouseEvent *event) {
  if (event->button() != Qt::LeftButton || !m_dragging)
    return;
  mouseMoveEvent(event);
  m_dragging = false;
  copySelection();
}

void TAdTerminal::cancelDrag() {
  m_dragging = false;
  m_screen.clearSelection();
  viewport()->update();
}

void TAdTerminal::contextMenuEvent(QContextMenuEvent *event) {
  emit contextMenuRequested(event->globalPos());
  if (m_menu)
    m_menu->popup(event->globalPos());
}

bool TAdTerminal::copySelection() {
  if (!m_screen.hasSelection())
    return false;
  QGuiApplication::clipboard()->setText(cp437Decode(m_screen.selectionText()));
  emit selectionCopied();
  return true;
}

} // namespace qrl
