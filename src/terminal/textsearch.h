#pragma once

#include "terminal/screen.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <functional>
#include <vector>

namespace qrl {

// A place found in the text: line as numbered by TerminalScreen, column from 1,
// length in cells. A match may run past column 160 into the next line when
// that line is the wrapped rest of it.
struct TextMatch {
  qint64 line = 0;
  int column = 0;
  int length = 0;
  bool found() const { return length > 0; }
  friend bool operator==(const TextMatch &, const TextMatch &) = default;
};

// Looks for a text in the history and the screen as they were drawn (code
// page 437 glyphs), with or without regard to case.
class TextSearch {
public:
  TextSearch() = default;
  TextSearch(const QString &text, bool caseSensitive);

  bool isEmpty() const { return m_needle.isEmpty(); }
  // The nearest match that starts after (forward) or before (backward) the
  // given cell; with wrap, the search goes on round the other end.
  TextMatch find(const TerminalScreen &screen, qint64 fromLine, int fromColumn, bool forward,
                 bool wrap) const;
  // Every match with a cell on the lines first to last, in reading order.
  void forEachMatch(const TerminalScreen &screen, qint64 first, qint64 last,
                    const std::function<void(const TextMatch &)> &found) const;

private:
  // Columns (from 0) of the matches that start on this line.
  void startsOn(const TerminalScreen &screen, qint64 line, std::vector<int> &columns) const;
  // Lines after its own that a match may reach into.
  int reach() const;

  QByteArray m_needle;
  bool m_caseSensitive = true;
};

} // namespace qrl
