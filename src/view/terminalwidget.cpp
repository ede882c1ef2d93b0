#include "view/terminalwidget.h"

#include "platform/ticks.h"
#include "terminal/cp437.h"
#include "terminal/ttyemulator.h"
#include "view/sound.h"
#include "view/x11surface.h"

#include <QClipboard>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QStyleOptionSlider>
#include <QWheelEvent>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <tuple>
#include <utility>
#include <vector>

namespace qrl {
namespace {

// A live stream moves the scroll bar's handle by less than a pixel in a second,
// and every repaint of the bar costs more than a frame of text.
constexpr std::chrono::milliseconds kScrollBarSync{1000};
const QColor kBackground(Qt::black);
const QColor kForeground(0xC0, 0xC0, 0xC0);
const QColor kMatchBackground(0xB0, 0x98, 0x00);
const QColor kCurrentMatchBackground(0xFF, 0x80, 0x00);

// Atlas strips.
enum CellStyle : quint8 { kPlain, kInverted, kMatch, kCurrentMatch, kStyles };

// The character drawn for a cell: controls never reach a cell from the wire,
// so they show blank; DEL is the OEM house glyph.
QChar glyphFor(int code) {
  if (code < 0x20)
    return QChar(u' ');
  if (code == 0x7F)
    return QChar(u'\u2302');
  return QChar(cp437ToUnicode(static_cast<quint8>(code)));
}

// Copies one cell's picture, line by line. A width known to the compiler
// copies each line in a move or two; a call of memcpy per line was most of
// the cost of drawing a row.
using CellCopy = void (*)(uchar *to, qsizetype toStride, const uchar *from, qsizetype fromStride,
                          int lines);
template <size_t Pixels>
void copyCell(uchar *to, qsizetype toStride, const uchar *from, qsizetype fromStride, int lines) {
  for (int y = 0; y < lines; ++y, to += toStride, from += fromStride)
    std::memcpy(to, from, Pixels * sizeof(quint32));
}
template <size_t... Pixels>
constexpr std::array<CellCopy, sizeof...(Pixels)> cellCopies(std::index_sequence<Pixels...>) {
  return {copyCell<Pixels>...};
}
// Cells up to 32 pixels wide; wider ones (a large scale) take the plain way.
constexpr auto kCellCopies = cellCopies(std::make_index_sequence<33>{});

// Repaints only when what it shows changes: a live history grows by lines a
// second, which mostly leaves the handle where it was to the pixel, and each
// repaint of the bar costs more than a frame of text.
class SteadyScrollBar : public QScrollBar {
public:
  using QScrollBar::QScrollBar;

  // Both at once: the range alone would show a handle off the end for a moment.
  // The value always fits the range it is set in (growing, the range goes
  // first), so the range never moves it unannounced.
  void setRangeAndValue(int maximum, int value) {
    m_setting = true;
    if (value > this->maximum()) {
      setRangeQuietly(maximum);
      setValue(value);
    } else {
      setValue(value);
      setRangeQuietly(maximum);
    }
    m_setting = false;
    if (look() != m_painted)
      update();
  }

protected:
  void sliderChange(SliderChange change) override {
    if (change == SliderOrientationChange || (!m_setting && look() != m_painted))
      QScrollBar::sliderChange(change);
  }
  void paintEvent(QPaintEvent *event) override {
    m_painted = look();
    QScrollBar::paintEvent(event);
  }

private:
  // The scroll area lays its bars out again, and repaints them, on every range
  // change; this bar is always shown, so there is nothing to lay out.
  void setRangeQuietly(int maximum) {
    const QSignalBlocker quiet(this);
    setRange(0, maximum);
  }
  // The handle's place, and whether each end is reached (the arrows show it).
  using Look = std::tuple<QRect, bool, bool>;
  Look look() const {
    QStyleOptionSlider option;
    initStyleOption(&option);
    return {style()->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider,
                                    this),
            value() == minimum(), value() == maximum()};
  }
  Look m_painted;
  bool m_setting = false;
};

} // namespace

// On an X display the view is a window of its own that the terminal draws on
// directly; anywhere else (and should the window's pixels not suit), it is an
// ordinary widget that Qt paints.
class TAdTerminal::View : public QWidget {
public:
  explicit View(std::function<void(const QRect &)> redraw) : m_redraw(std::move(redraw)) {
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
      setAttribute(Qt::WA_NativeWindow);
      setAttribute(Qt::WA_PaintOnScreen);
      setAttribute(Qt::WA_NoSystemBackground);
    }
  }

  // Drawn onto the window, unless Qt is drawing the widget into a picture of
  // it (grab, render): that goes through a painter as anywhere else.
  X11Surface *surface() const {
    return redirected(nullptr) || sharedPainter() ? nullptr : m_surface.get();
  }

  QPaintEngine *paintEngine() const override {
    return testAttribute(Qt::WA_PaintOnScreen) ? nullptr : QWidget::paintEngine();
  }

protected:
  bool event(QEvent *event) override {
    // Before the window is mapped, so the server reports its first visibility.
    if (event->type() == QEvent::Show || event->type() == QEvent::WinIdChange)
      attachSurface();
    return QWidget::event(event);
  }

private:
  void attachSurface() {
    if (!testAttribute(Qt::WA_PaintOnScreen) || (m_surface && m_surface->window() == winId()))
      return;
    m_surface = X11Surface::create(winId());
    if (!m_surface) {
      setAttribute(Qt::WA_PaintOnScreen, false);
      update();
      return;
    }
    m_surface->setRedrawHandler(m_redraw);
  }

  std::function<void(const QRect &)> m_redraw;
  std::unique_ptr<X11Surface> m_surface;
};

TAdTerminal::TAdTerminal(QWidget *parent) : QAbstractScrollArea(parent) {
  setObjectName(QStringLiteral("AdTerminal"));
  m_view = new View([this](const QRect &pixels) {
    const qreal dpr = viewport()->devicePixelRatioF();
    pixels.isNull() ? updateView()
                    : updateView(QRectF(QPointF(pixels.topLeft()) / dpr, QSizeF(pixels.size()) / dpr)
                                     .toAlignedRect());
  });
  setViewport(m_view);
  setFocusPolicy(Qt::StrongFocus);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setVerticalScrollBar(new SteadyScrollBar(Qt::Vertical, this));
  // Always there, so the first row into the history does not narrow the grid.
  setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
  viewport()->setCursor(Qt::IBeamCursor);
  QPalette pal = viewport()->palette();
  pal.setColor(QPalette::Window, kBackground);
  viewport()->setPalette(pal);
  viewport()->setAutoFillBackground(false);

  m_newLines = new QLabel(QStringLiteral(" New lines below - End returns to them "), viewport());
  m_newLines->setObjectName(QStringLiteral("NewLinesMarker"));
  m_newLines->setStyleSheet(QStringLiteral("background: #FFD040; color: black;"));
  m_newLines->adjustSize();
  m_newLines->hide();

  setupFont();

  m_repaintTimer.setSingleShot(true);
  connect(&m_repaintTimer, &QTimer::timeout, this, [this] { flushRepaint(); });
  m_scrollBarTimer.setSingleShot(true);
  m_scrollBarTimer.setInterval(kScrollBarSync);
  connect(&m_scrollBarTimer, &QTimer::timeout, this, [this] { syncScrollBar(); });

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
  m_atlas = QImage();
  m_atlasDpr = 0;
  updateScrollBars();
}

void TAdTerminal::buildGlyphAtlas(qreal dpr) {
  // Opaque, so a row of cells goes onto the window as a plain copy.
  QImage img(QSize(256 * m_cellWidth, kStyles * m_cellHeight) * dpr, QImage::Format_RGB32);
  img.setDevicePixelRatio(dpr);
  img.fill(kBackground);
  QPainter p(&img);
  const QColor backgrounds[kStyles] = {kBackground, kForeground, kMatchBackground,
                                       kCurrentMatchBackground};
  for (int style = kInverted; style < kStyles; ++style)
    p.fillRect(QRect(0, style * m_cellHeight, 256 * m_cellWidth, m_cellHeight), backgrounds[style]);
  p.setFont(m_font);
  const QFontMetrics fm(m_font);
  for (int code = 0; code < 256; ++code) {
    const QString glyph(glyphFor(code));
    // Shades, lines and blocks fill the whole cell height so boxes join up row to row.
    const bool stretch = code >= 0xB0 && code <= 0xDF;
    for (int style = kPlain; style < kStyles; ++style) {
      const QRect cell(code * m_cellWidth, style * m_cellHeight, m_cellWidth, m_cellHeight);
      p.setClipRect(cell);
      p.setPen(style == kPlain ? kForeground : kBackground);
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
  m_atlas = img;
  m_atlasDpr = dpr;
}

QSize TAdTerminal::sizeHint() const {
  const int frame = 2 * frameWidth();
  return {TerminalScreen::kColumns * m_cellWidth + frame + verticalScrollBar()->sizeHint().width(),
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
  // The vertical bar counts lines of history and screen, a page a view.
  verticalScrollBar()->setPageStep(std::max(1, view.height() / m_cellHeight));
  verticalScrollBar()->setSingleStep(1);
  syncScrollBar();
  placeNewLinesMarker();
}

int TAdTerminal::visibleRows() const { return verticalScrollBar()->pageStep(); }

// The whole grid can be panned over, the rows under the cursor's too.
int TAdTerminal::scrollMaximum() const {
  return m_screen.history().count() + std::max(0, TerminalScreen::kRows - visibleRows());
}

int TAdTerminal::liveValue() const { return m_screen.history().count() + liveOffset(); }

// Live, a view shorter than the screen shows its top rows, or as far down as
// it must go for the cursor's row to be seen: a banner and the prompt after
// it stay in sight, and a scrolling stream shows its last rows.
int TAdTerminal::liveOffset() const {
  const int spare = std::max(0, TerminalScreen::kRows - visibleRows());
  return std::clamp(m_screen.cursorRow() - visibleRows(), 0, spare);
}

qint64 TAdTerminal::viewTopLine() const {
  // The view follows the screen, or stays on its lines, whatever the scroll bar
  // shows yet.
  return m_live ? m_screen.firstLine() + liveValue() : m_viewTop;
}

void TAdTerminal::syncScrollBar() {
  const int maximum = scrollMaximum();
  if (!m_live)
    m_viewTop = std::clamp(m_viewTop, m_screen.firstLine(), m_screen.firstLine() + maximum);
  const int value = m_live ? liveValue() : int(m_viewTop - m_screen.firstLine());
  const bool wasSyncing = std::exchange(m_syncingScroll, true);
  static_cast<SteadyScrollBar *>(verticalScrollBar())->setRangeAndValue(maximum, value);
  m_syncingScroll = wasSyncing;
  m_barFirstLine = m_screen.firstLine();
  m_barLiveValue = liveValue();
  if (!m_live && value == liveValue())
    scrollToLive();
}

void TAdTerminal::syncScrollBarSoon() {
  if (!m_scrollBarTimer.isActive())
    m_scrollBarTimer.start();
}

// Before the user moves the view, the scroll bar must know the whole history.
void TAdTerminal::catchUpScrollBar() {
  if (!m_scrollBarTimer.isActive())
    return;
  m_scrollBarTimer.stop();
  syncScrollBar();
}

void TAdTerminal::scrollContentsBy(int, int dy) {
  if (dy != 0 && !m_syncingScroll) {
    // The bar counts from the history it was last set for, which may be a
    // moment old.
    const int value = verticalScrollBar()->value();
    m_live = value == m_barLiveValue;
    m_viewTop = m_barFirstLine + value;
    if (m_live)
      m_newLines->hide();
  }
  if (!m_syncingScroll)
    updateView();
}

void TAdTerminal::scrollToLive() {
  const bool wasLive = std::exchange(m_live, true);
  m_newLines->hide();
  if (!wasLive) {
    syncScrollBar();
    updateView();
  }
}

void TAdTerminal::scrollLines(int delta) {
  catchUpScrollBar();
  verticalScrollBar()->setValue(verticalScrollBar()->value() + delta);
}

bool TAdTerminal::newLinesMarked() const { return !m_newLines->isHidden(); }

void TAdTerminal::placeNewLinesMarker() {
  const QSize size = m_newLines->sizeHint();
  m_newLines->setGeometry(viewport()->width() - size.width() - 4,
                          viewport()->height() - size.height() - 4, size.width(), size.height());
}

void TAdTerminal::setHistoryRows(int rows) {
  m_screen.history().setCapacity(rows);
  syncScrollBar();
  updateView();
}

void TAdTerminal::showLine(qint64 line) {
  catchUpScrollBar();
  const qint64 top = viewTopLine();
  if (line >= top && line < top + visibleRows())
    return;
  verticalScrollBar()->setValue(int(line - m_screen.firstLine()) - visibleRows() / 2);
}

void TAdTerminal::setSearch(const QString &text, bool caseSensitive) {
  m_search = TextSearch(text, caseSensitive);
  m_match = {};
  updateView();
}

bool TAdTerminal::findNext(bool forward, bool wrap) {
  qint64 line = m_match.line;
  int column = m_match.column;
  if (!m_match.found()) {
    // From the edge of the view the search leaves.
    line = forward ? viewTopLine() : viewTopLine() + visibleRows();
    column = forward ? 0 : 1;
  }
  const TextMatch match = m_search.find(m_screen, line, column, forward, wrap);
  if (!match.found())
    return false;
  m_match = match;
  showLine(match.line);
  updateView();
  return true;
}

QRect TAdTerminal::gridRect() const {
  const QRect grid(-horizontalScrollBar()->value(),
                   int(m_screen.screenTopLine() - viewTopLine()) * m_cellHeight,
                   TerminalScreen::kColumns * m_cellWidth, TerminalScreen::kRows * m_cellHeight);
  return grid & viewport()->rect();
}

QRect TAdTerminal::rowRect(int row) const {
  return QRect(-horizontalScrollBar()->value(),
               int(m_screen.screenTopLine() + row - 1 - viewTopLine()) * m_cellHeight,
               TerminalScreen::kColumns * m_cellWidth, m_cellHeight);
}

std::pair<qint64, int> TAdTerminal::lineAt(QPoint pos) const {
  const int x = pos.x() + horizontalScrollBar()->value();
  const int col = std::clamp(x / m_cellWidth + 1, 1, int(TerminalScreen::kColumns));
  // Rounded down for positions above the view as well.
  const int rows = pos.y() >= 0 ? pos.y() / m_cellHeight : (pos.y() + 1) / m_cellHeight - 1;
  const qint64 line =
      std::clamp(viewTopLine() + rows, m_screen.firstLine(), m_screen.endLine() - 1);
  return {line, col};
}

QPoint TAdTerminal::cellAt(QPoint pos) const {
  const auto [line, col] = lineAt(pos);
  const int row =
      int(std::clamp<qint64>(line - m_screen.screenTopLine() + 1, 1, TerminalScreen::kRows));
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
  if (!m_live) {
    repaintScrolledBack(dirty, changes.scrolledLines > 0 || changes.rows != 0);
    return;
  }
  if (changes.scrolledLines > 0)
    syncScrollBarSoon(); // the history grew under the live view
  if (const int offset = liveOffset(); offset != std::exchange(m_paintedLiveOffset, offset)) {
    syncScrollBar(); // the cursor's row took the view along
    updateView();
    return;
  }
  if (dirty == TerminalScreen::kAllRows || changes.scrolledLines >= TerminalScreen::kRows) {
    updateView();
    return;
  }
  // A scrolling stream moves the picture already drawn and draws only the new
  // rows; a selection belongs to its lines, so it moves with them.
  if (changes.scrolledLines > 0)
    scrollView(-changes.scrolledLines * m_cellHeight, gridRect());
  QRegion region;
  for (int row = 1; row <= TerminalScreen::kRows; ++row)
    if (dirty & (1u << (row - 1)))
      region += rowRect(row);
  updateView(region);
}

// Scrolled back, the bar too catches up a moment later: the view stays on its
// lines, and redrawing the bar with every frame cost several times the frame.
void TAdTerminal::repaintScrolledBack(quint32 dirtyRows, bool newData) {
  if (const qint64 dropped = m_screen.firstLine() - m_viewTop; dropped > 0) {
    // The lines shown have left the history: the view holds the oldest left,
    // and its picture moves up with them.
    syncScrollBar();
    if (m_live || dropped >= visibleRows()) {
      updateView();
      return;
    }
    // Only what lies above the marker moves: the marker stays where it is,
    // picture and all, and is not drawn again (a style-sheet label costs more
    // than the rows).
    const int shift = int(dropped) * m_cellHeight;
    const QRect view = viewport()->rect();
    const bool marked = !m_newLines->isHidden();
    const int still = marked ? m_newLines->geometry().top() : view.height();
    scrollView(-shift, QRect(0, 0, view.width(), still));
    // The row the bottom edge cut came up whole; below it, new rows, and
    // beside the marker the rows that did not move.
    QRegion stale(0, std::min(still - shift, (visibleRows() - int(dropped)) * m_cellHeight),
                  view.width(), view.height());
    if (marked)
      stale -= m_newLines->geometry();
    updateView(stale);
  } else if (newData) {
    syncScrollBarSoon();
  }
  // Lines keep their number as they move up, so only rows rewritten in view change.
  QRegion region;
  for (int row = 1; row <= TerminalScreen::kRows; ++row)
    if (dirtyRows & (1u << (row - 1)))
      region += rowRect(row);
  updateView(region & viewport()->rect());
  if (newData)
    m_newLines->show();
}

void TAdTerminal::refresh() { flushRepaint(); }

void TAdTerminal::clearAll() {
  m_screen.clearAll();
  m_match = {};
  scrollToLive();
  syncScrollBar();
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

void TAdTerminal::updateView() { updateView(viewport()->rect()); }

void TAdTerminal::updateView(const QRegion &region) {
  if (m_view->surface())
    m_unpainted += region;
  viewport()->update(region);
}

void TAdTerminal::scrollView(int dy, const QRect &area) {
  X11Surface *surface = m_view->surface();
  if (!surface) {
    viewport()->scroll(0, dy, area);
    return;
  }
  // Rows of a fractional scale are not whole pixels to move.
  const qreal dpr = viewport()->devicePixelRatioF();
  if (dpr != std::round(dpr)) {
    updateView(area);
    return;
  }
  const int scale = int(dpr);
  surface->scroll(QRect(area.topLeft() * scale, area.size() * scale), dy * scale);
  // Pixels still to be drawn moved with the rest; the rows the picture left
  // are drawn anew.
  const QRect moved = area & area.translated(0, dy);
  updateView(((m_unpainted & area).translated(0, dy) & area) + (QRegion(area) - moved));
}

void TAdTerminal::paintEvent(QPaintEvent *event) {
  const qreal dpr = viewport()->devicePixelRatioF();
  if (m_atlas.isNull() || m_atlasDpr != dpr)
    buildGlyphAtlas(dpr);
  if (X11Surface *surface = m_view->surface()) {
    paintOnSurface(*surface, event->region());
    return;
  }
  QPainter p(viewport());
  paintCells(p, event->rect(), dpr);
}

void TAdTerminal::paintOnSurface(X11Surface &surface, const QRegion &asked) {
  // Qt draws the marker over the view itself; drawing under it would flash.
  QRegion region = asked;
  if (m_newLines->isVisible())
    region -= m_newLines->geometry();
  const qreal dpr = viewport()->devicePixelRatioF();
  const QSize size = viewport()->size() * dpr;
  if (m_frame.size() != size)
    m_frame = QImage(size, QImage::Format_RGB32);
  m_frame.setDevicePixelRatio(dpr);
  QPainter p(&m_frame);
  for (const QRect &rect : region)
    paintCells(p, rect, dpr);
  p.end();
  for (const QRect &rect : region) {
    const QRect pixels = QRectF(QPointF(rect.topLeft()) * dpr, QSizeF(rect.size()) * dpr)
                             .toAlignedRect() & m_frame.rect();
    surface.putImage(m_frame, pixels, pixels.topLeft());
  }
  surface.flush();
  m_unpainted -= asked;
}

void TAdTerminal::paintCells(QPainter &p, const QRect &dirty, qreal dpr) {
  const int xOff = horizontalScrollBar()->value();
  const qint64 top = viewTopLine();
  const int firstRow = std::max(0, dirty.top() / m_cellHeight);
  const int lastRow = dirty.bottom() / m_cellHeight;
  const int firstCol = std::max(1, (dirty.left() + xOff) / m_cellWidth + 1);
  const int lastCol =
      std::min<int>(TerminalScreen::kColumns, (dirty.right() + xOff) / m_cellWidth + 1);
  const qint64 cursorLine = m_screen.screenTopLine() + m_screen.cursorRow() - 1;
  const int curCol = m_screen.cursorColumn();
  // Cells of the find text's matches, by row of the view.
  std::vector<quint8> found;
  if (!m_search.isEmpty()) {
    constexpr int kColumns = TerminalScreen::kColumns;
    found.assign(size_t(lastRow - firstRow + 1) * kColumns, kPlain);
    m_search.forEachMatch(m_screen, top + firstRow, top + lastRow, [&](const TextMatch &m) {
      const quint8 style = m == m_match ? kCurrentMatch : kMatch;
      const qint64 start = (m.line - top - firstRow) * kColumns + m.column - 1;
      for (qint64 i = std::max<qint64>(0, start);
           i < std::min<qint64>(start + m.length, qint64(found.size())); ++i)
        found[size_t(i)] = style;
    });
  }

  // Rows of cells cover what they draw; the rest (no line yet, past the last
  // column) is background.
  QRegion background(dirty);
  std::array<quint8, TerminalScreen::kColumns> styles{};
  for (int row = firstRow; row <= lastRow && firstCol <= lastCol; ++row) {
    const qint64 line = top + row;
    const char *cells = m_screen.lineData(line);
    if (!cells)
      continue;
    const quint8 *matches =
        found.empty() ? nullptr : found.data() + size_t(row - firstRow) * TerminalScreen::kColumns;
    for (int col = firstCol; col <= lastCol; ++col) {
      quint8 style = matches ? matches[col - 1] : quint8(kPlain);
      if (m_screen.isLineSelected(line, col) || (line == cursorLine && col == curCol))
        style = kInverted;
      styles[size_t(col - firstCol)] = style;
    }
    background -= drawCells(p, QPoint((firstCol - 1) * m_cellWidth - xOff, row * m_cellHeight),
                            cells + firstCol - 1, styles.data(), lastCol - firstCol + 1, dpr);
  }
  for (const QRect &rect : background)
    p.fillRect(rect, kBackground);
}

// A row goes on screen in one blit, put together from the atlas by plain
// copies: drawing a glyph at a time through the painter was a fifth of a
// frame. Returns the rectangle drawn.
QRect TAdTerminal::drawCells(QPainter &p, QPoint at, const char *cells, const quint8 *styles,
                             int count, qreal dpr) {
  const QRect drawn(at, QSize(count * m_cellWidth, m_cellHeight));
  if (dpr != std::round(dpr)) {
    // A fractional scale: each cell is scaled from its atlas picture.
    const qreal w = m_cellWidth * dpr;
    const qreal h = m_cellHeight * dpr;
    for (int i = 0; i < count; ++i)
      p.drawImage(QRectF(at + QPointF(i * m_cellWidth, 0), QSizeF(m_cellWidth, m_cellHeight)),
                  m_atlas, QRectF(quint8(cells[i]) * w, styles[i] * h, w, h));
    return drawn;
  }
  const int w = m_cellWidth * int(dpr);
  const int h = m_cellHeight * int(dpr);
  const QSize rowSize(TerminalScreen::kColumns * w, h);
  if (m_rowImage.size() != rowSize || m_rowImage.format() != m_atlas.format())
    m_rowImage = QImage(rowSize, m_atlas.format());
  const qsizetype from = m_atlas.bytesPerLine();
  const qsizetype to = m_rowImage.bytesPerLine();
  const size_t cellBytes = size_t(w) * sizeof(quint32);
  const uchar *atlas = m_atlas.constBits();
  uchar *row = m_rowImage.bits();
  const CellCopy copy = size_t(w) < kCellCopies.size() ? kCellCopies[size_t(w)] : nullptr;
  for (int i = 0; i < count; ++i) {
    const uchar *src = atlas + qsizetype(styles[i]) * h * from + quint8(cells[i]) * cellBytes;
    uchar *dst = row + size_t(i) * cellBytes;
    if (copy) {
      copy(dst, to, src, from, h);
      continue;
    }
    for (int y = 0; y < h; ++y)
      std::memcpy(dst + y * to, src + y * from, cellBytes);
  }
  p.drawImage(QRectF(drawn), m_rowImage, QRectF(0, 0, count * w, h));
  return drawn;
}

void TAdTerminal::typed(char byte) {
  scrollToLive();
  emit keyPressChar(byte);
}

void TAdTerminal::resizeEvent(QResizeEvent *event) {
  QAbstractScrollArea::resizeEvent(event);
  updateScrollBars();
}

void TAdTerminal::changeEvent(QEvent *event) {
  QAbstractScrollArea::changeEvent(event);
  if (event->type() == QEvent::FontChange)
    setupFont();
}

bool TAdTerminal::focusNextPrevChild(bool) {
  // Tab belongs to the logger, not to focus traversal.
  return false;
}

void TAdTerminal::wheelEvent(QWheelEvent *event) {
  catchUpScrollBar();
  QAbstractScrollArea::wheelEvent(event);
}

void TAdTerminal::keyPressEvent(QKeyEvent *event) {
  catchUpScrollBar();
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
  // Moving through the history; none of these keys sends anything.
  if (mods & Qt::ShiftModifier) {
    const int page = std::max(1, visibleRows() - 1);
    if (key == Qt::Key_PageUp || key == Qt::Key_PageDown) {
      scrollLines(key == Qt::Key_PageUp ? -page : page);
      return;
    }
    if (key == Qt::Key_Home) {
      verticalScrollBar()->setValue(0);
      return;
    }
  }
  switch (key) {
  case Qt::Key_End:
    scrollToLive();
    return;
  case Qt::Key_Backspace:
    scrollToLive();
    emit backspacePressed();
    return;
  case Qt::Key_H:
    // Ctrl+H types the byte Backspace sends, so it is Backspace.
    if (ctrl) {
      scrollToLive();
      emit backspacePressed();
      return;
    }
    break;
  case Qt::Key_Return:
  case Qt::Key_Enter:
    typed('\r');
    return;
  case Qt::Key_Tab:
  case Qt::Key_Backtab: // Shift+Tab still types a TAB
    typed('\t');
    return;
  case Qt::Key_Escape:
    typed('\x1b');
    return;
  case Qt::Key_Delete:
    return;
  default:
    break;
  }
  if (key >= Qt::Key_F1 && key <= Qt::Key_F12) {
    scrollToLive();
    emit functionKeyPressed(key - Qt::Key_F1);
    return;
  }
  if (m_reservedKeys.contains(QKeySequence(event->keyCombination())))
    return;
  if (ctrl && key >= Qt::Key_A && key <= Qt::Key_Z) {
    typed(static_cast<char>(key - Qt::Key_A + 1));
    return;
  }
  const QString text = event->text();
  if (text.isEmpty())
    return;
  // What is typed goes out in the code page the screen shows.
  for (char byte : cp437Encode(text))
    typed(byte);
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
    updateView();
  }
  m_dragging = true;
  std::tie(m_anchorLine, m_anchorColumn) = lineAt(event->position().toPoint());
}

void TAdTerminal::mouseMoveEvent(QMouseEvent *event) {
  if (!m_dragging)
    return;
  const QPoint pos = event->position().toPoint();
  // Dragging past the top or bottom edge carries the view along, so a
  // selection can reach from the history into the screen.
  if (pos.y() < 0)
    scrollLines(-1);
  else if (pos.y() >= viewport()->height())
    scrollLines(1);
  const auto [line, column] = lineAt(pos);
  // A click that never leaves its cell selects nothing, so it cannot wipe the clipboard.
  if (!m_screen.hasSelection() && line == m_anchorLine && column == m_anchorColumn)
    return;
  m_screen.setLineSelection(m_anchorLine, m_anchorColumn, line, column);
  updateView();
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
  updateView();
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
