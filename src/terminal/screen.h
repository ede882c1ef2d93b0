#pragma once

#include "terminal/history.h"

#include <QByteArray>
#include <QtGlobal>

#include <array>
#include <cstring>
#include <functional>

namespace qrl {

// The logger's character screen: 160 x 24 cells of 8-bit codes, a cursor and a
// selection, with no widget attached. Rows and columns are counted from 1.
// Rows that scroll off the top go into its history. Lines are also numbered
// across history and screen, so a selection or a search result stays on its
// text while the text moves up: line screenTopLine() is row 1.
class TerminalScreen {
public:
  static constexpr int kColumns = 160;
  static_assert(kColumns == ScreenHistory::kColumns);
  static constexpr int kRows = 24;
  static constexpr char kBlank = ' ';
  // Bit r-1 set: row r changed since the last takeDirtyRows().
  static constexpr quint32 kAllRows = (1u << kRows) - 1;

  TerminalScreen();

  int cursorRow() const { return m_row + 1; }
  int cursorColumn() const { return m_col + 1; }
  // The cursor sits on column 160 and the next written character goes to the next row.
  bool wrapPending() const { return m_wrapPending; }

  // Stores a code at the cursor and advances; codes below 0x20 are stored too.
  void writeChar(quint8 code);
  // Bulk write of codes that are all stored as they are (no controls executed).
  void writeRun(const char *codes, qsizetype count) {
    // Most runs fit in the current row: one copy, no wrap bookkeeping.
    if (!m_wrapPending && count < kColumns - m_col) {
      std::memcpy(rowPtr(m_row) + m_col, codes, static_cast<size_t>(count));
      markDirty(m_row);
      m_col += static_cast<int>(count);
      return;
    }
    writeRunWrapping(codes, count);
  }
  // Codes below 0x20 are executed as controls, everything else is written.
  void put(quint8 code);
  void executeControl(quint8 code);

  void lineFeed();
  void carriageReturn();
  void cursorLeft();
  void tab();
  void setCursor(int row, int column);
  // Blanks the visible grid; the cursor stays.
  void clearScreen();
  // Blanks everything and homes the cursor.
  void clearAll();

  quint8 cell(int row, int column) const;
  // Stores a code without moving the cursor or touching the pending wrap.
  void setCell(int row, int column, quint8 code);
  // The 160 codes of a row.
  QByteArray rowText(int row) const;
  const char *rowData(int row) const { return m_cells.data() + physicalRow(row - 1) * kColumns; }

  ScreenHistory &history() { return m_history; }
  const ScreenHistory &history() const { return m_history; }
  // Line numbers: the oldest line kept, screen row 1, and one past the last row.
  qint64 firstLine() const { return m_scrolledTotal - m_history.count(); }
  qint64 screenTopLine() const { return m_scrolledTotal; }
  qint64 endLine() const { return m_scrolledTotal + kRows; }
  // The 160 cells of a line, or null for a line no longer (or not yet) kept.
  const char *lineData(qint64 line) const;
  // The line runs on into the next one: it filled its last column and wrapped.
  bool lineWrapped(qint64 line) const;

  // What changed since the last takeChanges(): the grid moved up scrolledLines
  // rows (kRows or more: nothing of the old picture is left), and then the rows
  // in `rows` (bit r-1 for row r) changed. A view that moves its old picture up
  // by the same amount need redraw only those rows.
  struct Changes {
    quint32 rows = 0;
    int scrolledLines = 0;
  };
  Changes takeChanges();
  // Changed rows for a view that does not move its picture: all after a scroll.
  quint32 dirtyRows() const { return m_scrolled > 0 ? kAllRows : m_dirty; }
  quint32 takeDirtyRows();
  void markAllDirty() { m_dirty = kAllRows; }

  // Selection between two cells, kept in reading order whatever the drag
  // direction; rows of the screen, or lines across history and screen.
  void setSelection(int anchorRow, int anchorColumn, int row, int column);
  void setLineSelection(qint64 anchorLine, int anchorColumn, qint64 line, int column);
  void clearSelection();
  bool hasSelection() const { return m_selActive; }
  bool isSelected(int row, int column) const {
    return isLineSelected(m_scrolledTotal + row - 1, column);
  }
  bool isLineSelected(qint64 line, int column) const {
    if (!m_selActive || line < m_selStartLine || line > m_selEndLine)
      return false;
    return !(line == m_selStartLine && column < m_selStartCol) &&
           !(line == m_selEndLine && column > m_selEndCol);
  }
  // In screen rows; rows above the screen count from 0 down.
  int selectionStartRow() const { return int(m_selStartLine - m_scrolledTotal + 1); }
  int selectionStartColumn() const { return m_selStartCol; }
  int selectionEndRow() const { return int(m_selEndLine - m_scrolledTotal + 1); }
  int selectionEndColumn() const { return m_selEndCol; }
  // Every selected row ends in CR LF, blanks included; empty without a selection.
  QByteArray selectionText() const;

  // BEL; nothing happens when unset.
  void setBellHandler(std::function<void()> bell) { m_bell = std::move(bell); }

private:
  int physicalRow(int row0) const {
    const int r = m_top + row0;
    return r >= kRows ? r - kRows : r;
  }
  char *rowPtr(int row0) { return m_cells.data() + physicalRow(row0) * kColumns; }
  void markDirty(int row0) { m_dirty |= 1u << row0; }
  void wrapNow();
  void writeRunWrapping(const char *codes, qsizetype count);

  // Scrolling moves m_top instead of the cells.
  std::array<char, kColumns * kRows> m_cells{};
  // Per physical row, like the cells: the row wrapped into the next.
  std::array<bool, kRows> m_wrapped{};
  ScreenHistory m_history;
  // Rows that ever scrolled off the top: the line number of screen row 1.
  qint64 m_scrolledTotal = 0;
  int m_top = 0;
  int m_row = 0;
  int m_col = 0;
  bool m_wrapPending = false;
  quint32 m_dirty = kAllRows;
  int m_scrolled = 0;

  bool m_selActive = false;
  qint64 m_selStartLine = 0;
  int m_selStartCol = 0;
  qint64 m_selEndLine = 0;
  int m_selEndCol = 0;

  std::function<void()> m_bell;
};

} // namespace qrl
