/*
 * Finds text across history and screen by comparing code page 437 bytes. The needle is encoded
 * once, and folded to lower case unless case counts; startsOn() folds each line the same way,
 * joins the rows it wrapped into and lists where matches start, counted from 0. Both find() and
 * forEachMatch() walk the lines through it and report columns from 1.
 */
#include "terminal/textsearch.h"

#include "terminal/cp437.h"

#include <QChar>

#include <algorithm>
#include <array>
#include <string_view>

namespace qrl {
namespace {

constexpr int kColumns = TerminalScreen::kColumns;

// Each code to the code of its lower-case glyph, where the code page has one.
const std::array<char, 256> &lowerCodes() {
  static const std::array<char, 256> table = [] {
    std::array<char, 256> t{};
    for (int code = 0; code < 256; ++code) {
      t[code] = static_cast<char>(code);
      const QChar lower = QChar(cp437ToUnicode(static_cast<quint8>(code))).toLower();
      const QByteArray back = cp437Encode(QString(lower));
      // A '?' here means the lower-case glyph has no byte, so the code keeps standing for itself.
      if (back.size() == 1 && back != "?")
        t[code] = back.front();
    }
    return t;
  }();
  return table;
}

void appendFolded(QByteArray &to, const char *cells, int count, bool caseSensitive) {
  if (caseSensitive) {
    to.append(cells, count);
    return;
  }
  const auto &lower = lowerCodes();
  // The cast matters where char is signed: codes from 0x80 up would index before the table.
  for (int i = 0; i < count; ++i)
    to.append(lower[static_cast<quint8>(cells[i])]);
}

qint64 position(qint64 line, int column0) { return line * kColumns + column0; }

} // namespace

TextSearch::TextSearch(const QString &text, bool caseSensitive) : m_caseSensitive(caseSensitive) {
  const QByteArray codes = cp437Encode(text);
  appendFolded(m_needle, codes.constData(), int(codes.size()), caseSensitive);
}

// How many further rows a match can touch when it starts in the last column: 0 for a length of 1,
// 1 for 2 to 161, 2 from 162.
int TextSearch::reach() const { return int((m_needle.size() - 1 + kColumns - 1) / kColumns); }

void TextSearch::startsOn(const TerminalScreen &screen, qint64 line,
                          std::vector<int> &columns) const {
  columns.clear();
  const char *cells = screen.lineData(line);
  if (!cells || m_needle.isEmpty())
    return;
  QByteArray text;
  text.reserve((1 + reach()) * kColumns);
  appendFolded(text, cells, kColumns, m_caseSensitive);
  // The wrapped rest of the line, as far as a match starting here could reach.
  for (qint64 next = line; next < line + reach() && screen.lineWrapped(next); ++next) {
    const char *rest = screen.lineData(next + 1);
    if (!rest)
      break;
    appendFolded(text, rest, kColumns, m_caseSensitive);
  }
  const std::string_view hay(text.constData(), size_t(text.size()));
  const std::string_view needle(m_needle.constData(), size_t(m_needle.size()));
  // A start in a joined row is left to that row's own call, so it is not listed twice. Searching
  // on from at + 1 keeps overlapping matches: "aa" in "aaa" starts at 0 and 1.
  for (size_t at = hay.find(needle); at != std::string_view::npos && at < size_t(kColumns);
       at = hay.find(needle, at + 1))
    columns.push_back(int(at));
}

TextMatch TextSearch::find(const TerminalScreen &screen, qint64 fromLine, int fromColumn,
                           bool forward, bool wrap) const {
  if (m_needle.isEmpty())
    return {};
  const int length = int(m_needle.size());
  const qint64 first = screen.firstLine();
  const qint64 last = screen.endLine() - 1;
  // Taken from the unclamped line, so if that line has left the history, all matches in the oldest
  // kept line still count as later ones. The comparisons are strict, which lets a repeated search
  // move on from the match it stands on.
  const qint64 from = position(fromLine, fromColumn - 1);
  const qint64 start = std::clamp(fromLine, first, last);
  std::vector<int> columns;
  if (forward) {
    for (qint64 line = start; line <= last; ++line) {
      startsOn(screen, line, columns);
      for (int c : columns)
        if (position(line, c) > from)
          return {line, c + 1, length};
    }
    // The start line is searched again for matches at or before the starting point, so a sole
    // match is found again.
    for (qint64 line = first; wrap && line <= start; ++line) {
      startsOn(screen, line, columns);
      if (!columns.empty())
        return {line, columns.front() + 1, length};
    }
  } else {
    for (qint64 line = start; line >= first; --line) {
      startsOn(screen, line, columns);
      for (auto c = columns.rbegin(); c != columns.rend(); ++c)
        if (position(line, *c) < from)
          return {line, *c + 1, length};
    }
    for (qint64 line = last; wrap && line >= start; --line) {
      startsOn(screen, line, columns);
      if (!columns.empty())
        return {line, columns.back() + 1, length};
    }
  }
  return {};
}

void TextSearch::forEachMatch(const TerminalScreen &screen, qint64 first, qint64 last,
                              const std::function<void(const TextMatch &)> &found) const {
  if (m_needle.isEmpty())
    return;
  const int length = int(m_needle.size());
  std::vector<int> columns;
  const qint64 end = std::min(last, screen.endLine() - 1);
  // Begins reach() lines early, since a match from above may run into first. Ten codes starting at
  // column0 155 of the line before end at column0 4 of first and are reported; starting at 150
  // they end at 159 and are not.
  for (qint64 line = std::max(first - reach(), screen.firstLine()); line <= end; ++line) {
    startsOn(screen, line, columns);
    for (int c : columns)
      if (position(line, c + length - 1) >= position(first, 0))
        found({line, c + 1, length});
  }
}

} // namespace qrl
