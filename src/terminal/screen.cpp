/*
 * Keeps the character grid as a ring of rows, so a scroll blanks one row and moves m_top while the
 * other cells stay where they are. Received codes settle any pending wrap, go into a cell and mark
 * their row dirty. A line feed on the last row pushes the top row into the history and raises
 * m_scrolledTotal, the count that ties line numbers to screen rows for lookups and the selection.
 * A view then collects the dirty rows and the scroll count together, which resets both.
 */
#include "terminal/screen.h"

#include <algorithm>
#include <cstring>

namespace qrl {

TerminalScreen::TerminalScreen() { m_cells.fill(kBlank); }

void TerminalScreen::wrapNow() {
  m_wrapPending = false;
  // Marked before the line feed: on the bottom row that scrolls the grid, and physicalRow(m_row)
  // would then name the new blank row.
  m_wrapped[physicalRow(m_row)] = true;
  m_col = 0;
  lineFeed();
}

void TerminalScreen::writeChar(quint8 code) {
  if (m_wrapPending)
    wrapNow();
  rowPtr(m_row)[m_col] = static_cast<char>(code);
  markDirty(m_row);
  // The wrap waits for the next character, so a full row followed by CR LF ends once and leaves no
  // blank row behind it.
  if (m_col == kColumns - 1)
    m_wrapPending = true;
  else
    ++m_col;
}

void TerminalScreen::writeRunWrapping(const char *codes, qsizetype count) {
  while (count > 0) {
    if (m_wrapPending)
      wrapNow();
    // At least 1, since m_col never rests past the last column. With m_col at 150 and 30 codes, 10
    // are copied and the wrap is left pending; the next pass wraps and copies 20.
    const qsizetype n = std::min<qsizetype>(count, kColumns - m_col);
    std::memcpy(rowPtr(m_row) + m_col, codes, static_cast<size_t>(n));
    markDirty(m_row);
    m_col += static_cast<int>(n);
    if (m_col == kColumns) {
      m_col = kColumns - 1;
      m_wrapPending = true;
    }
    codes += n;
    count -= n;
  }
}

void TerminalScreen::put(quint8 code) {
  if (code < 0x20)
    executeControl(code);
  else
    writeChar(code);
}

void TerminalScreen::executeControl(quint8 code) {
  switch (code) {
  case 0x07:
    if (m_bell)
      m_bell();
    break;
  case 0x08:
    cursorLeft();
    break;
  case 0x09:
    tab();
    break;
  case 0x0A:
    lineFeed();
    break;
  case 0x0D:
    carriageReturn();
    break;
  default:
    break;
  }
}

void TerminalScreen::lineFeed() {
  m_wrapPending = false;
  if (m_row < kRows - 1) {
    ++m_row;
    return;
  }
  // The old top row goes into the history and becomes the new bottom row.
  char *top = m_cells.data() + m_top * kColumns;
  // Pushed before the row is blanked, along with its wrap flag, since both are reused for the new
  // bottom row.
  m_history.push(top, m_wrapped[m_top]);
  // Counted even when the history keeps nothing, so line numbers still move on with the text.
  ++m_scrolledTotal;
  m_wrapped[m_top] = false;
  std::memset(top, kBlank, kColumns);
  m_top = m_top + 1 == kRows ? 0 : m_top + 1;
  // Every changed row moved up with the grid; the new bottom row is blank.
  m_dirty = (m_dirty >> 1) | (1u << (kRows - 1));
  // After kRows scrolls nothing of the old picture is left, so a higher count would tell a view
  // nothing more.
  m_scrolled = std::min(m_scrolled + 1, kRows);
}

void TerminalScreen::carriageReturn() {
  m_wrapPending = false;
  m_col = 0;
}

void TerminalScreen::cursorLeft() {
  m_wrapPending = false;
  if (m_col > 0)
    --m_col;
}

void TerminalScreen::tab() {
  m_wrapPending = false;
  // Stops every 8 columns up to 73; past that the only place left is the last column.
  constexpr int kLastStop0 = 72;
  // From m_col 5 the next stop is 8, from 71 it is 72, and from 72 on it is 159.
  if (m_col < kLastStop0)
    m_col = (m_col / 8 + 1) * 8;
  else
    m_col = kColumns - 1;
}

void TerminalScreen::setCursor(int row, int column) {
  m_wrapPending = false;
  m_row = std::clamp(row, 1, kRows) - 1;
  m_col = std::clamp(column, 1, kColumns) - 1;
}

void TerminalScreen::clearScreen() {
  m_cells.fill(kBlank);
  m_wrapped.fill(false);
  m_dirty = kAllRows;
}

// m_scrolledTotal is kept, so line numbers are not used again; with the history empty, firstLine()
// equals screenTopLine(). Resetting m_top is harmless only because every row is blank by then.
void TerminalScreen::clearAll() {
  clearScreen();
  m_history.clear();
  clearSelection();
  m_top = 0;
  setCursor(1, 1);
}

const char *TerminalScreen::lineData(qint64 line) const {
  if (line >= m_scrolledTotal)
    return line < endLine() ? rowData(int(line - m_scrolledTotal) + 1) : nullptr;
  if (line < firstLine())
    return nullptr;
  return m_history.row(int(line - firstLine()));
}

bool TerminalScreen::lineWrapped(qint64 line) const {
  if (line >= m_scrolledTotal)
    return line < endLine() && m_wrapped[physicalRow(int(line - m_scrolledTotal))];
  return line >= firstLine() && m_history.wrapped(int(line - firstLine()));
}

quint8 TerminalScreen::cell(int row, int column) const {
  if (row < 1 || row > kRows || column < 1 || column > kColumns)
    return kBlank;
  return static_cast<quint8>(rowData(row)[column - 1]);
}

void TerminalScreen::setCell(int row, int column, quint8 code) {
  if (row < 1 || row > kRows || column < 1 || column > kColumns)
    return;
  rowPtr(row - 1)[column - 1] = static_cast<char>(code);
  markDirty(row - 1);
}

QByteArray TerminalScreen::rowText(int row) const {
  if (row < 1 || row > kRows)
    return QByteArray(kColumns, kBlank);
  return QByteArray(rowData(row), kColumns);
}

TerminalScreen::Changes TerminalScreen::takeChanges() {
  const Changes changes{m_dirty, m_scrolled};
  m_dirty = 0;
  m_scrolled = 0;
  return changes;
}

quint32 TerminalScreen::takeDirtyRows() {
  const Changes changes = takeChanges();
  // The row bits describe the grid after it moved, so a view that leaves its picture in place must
  // redraw everything. This takes the scroll count as well: a later takeChanges() no longer
  // reports that scroll.
  return changes.scrolledLines > 0 ? kAllRows : changes.rows;
}

void TerminalScreen::setSelection(int anchorRow, int anchorColumn, int row, int column) {
  anchorRow = std::clamp(anchorRow, 1, kRows);
  row = std::clamp(row, 1, kRows);
  setLineSelection(m_scrolledTotal + anchorRow - 1, anchorColumn, m_scrolledTotal + row - 1,
                   column);
}

void TerminalScreen::setLineSelection(qint64 anchorLine, int anchorColumn, qint64 line,
                                      int column) {
  // The range is never empty, because the kRows screen lines exist even without history.
  anchorLine = std::clamp(anchorLine, firstLine(), endLine() - 1);
  line = std::clamp(line, firstLine(), endLine() - 1);
  anchorColumn = std::clamp(anchorColumn, 1, kColumns);
  column = std::clamp(column, 1, kColumns);
  const bool anchorFirst = anchorLine < line || (anchorLine == line && anchorColumn <= column);
  m_selStartLine = anchorFirst ? anchorLine : line;
  m_selStartCol = anchorFirst ? anchorColumn : column;
  m_selEndLine = anchorFirst ? line : anchorLine;
  m_selEndCol = anchorFirst ? column : anchorColumn;
  m_selActive = true;
}

void TerminalScreen::clearSelection() { m_selActive = false; }

QByteArray TerminalScreen::selectionText() const {
  QByteArray text;
  if (!m_selActive)
    return text;
  // Lines that have left the history since they were selected are gone from it too.
  const qint64 from = std::max(m_selStartLine, firstLine());
  // If the whole selection has left the history, from lies past to and the text is empty.
  const qint64 to = std::min(m_selEndLine, endLine() - 1);
  text.reserve(qsizetype(std::max<qint64>(0, to - from + 1)) * (kColumns + 2));
  for (qint64 line = from; line <= to; ++line) {
    const int first = line == m_selStartLine ? m_selStartCol : 1;
    const int last = line == m_selEndLine ? m_selEndCol : kColumns;
    if (last >= first)
      text.append(lineData(line) + first - 1, last - first + 1);
    text.append("\r\n", 2);
  }
  return text;
}

} // namespace qrl
