#include "plot/readingparser.h"

#include <charconv>

namespace qrl {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isNameStart(char c) { return isLetter(c) || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || isDigit(c) || c == '.'; }
bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isFieldEnd(char c) { return c == ',' || c == ';' || c == '\t'; }
// After a number these make it part of a date, a time or a version, not a value.
bool continuesNumber(char c) {
  return isDigit(c) || c == '.' || c == ':' || c == '/' || c == '-' || c == '+';
}

// A unit ends where a field does; it holds no number's characters.
bool endsUnit(char c) { return isBlank(c) || isFieldEnd(c); }
// "m/s" but not "/s", which would be part of a date.
bool isUnitChar(char c, bool first) {
  return quint8(c) > ' ' && !endsUnit(c) && (!continuesNumber(c) || (c == '/' && !first)) &&
         c != '=' && c != ':';
}

// The unit from p, the number's end: a run of unit characters up to a field's
// end or the line's, so "12.6V" has one and "5 b=2" or "3x=1" none.
QByteArrayView unitAt(const char *p, const char *end) {
  const char *q = p;
  while (q < end && q - p <= kMaxUnitBytes && isUnitChar(*q, q == p))
    ++q;
  if (q == p || q - p > kMaxUnitBytes || (q < end && !endsUnit(*q)))
    return {};
  return QByteArrayView(p, q - p);
}

// The end of the decimal number at p, or nullptr when none starts there.
const char *scanNumber(const char *p, const char *end) {
  const char *q = p;
  if (q < end && (*q == '+' || *q == '-'))
    ++q;
  const char *digits = q;
  while (q < end && isDigit(*q))
    ++q;
  bool any = q > digits;
  if (q < end && *q == '.') {
    const char *fraction = ++q;
    while (q < end && isDigit(*q))
      ++q;
    any = any || q > fraction;
  }
  // One digit on either side of the point is enough: "5." and ".5" are numbers, "." and "-" are
  // not.
  if (!any)
    return nullptr;
  if (q < end && (*q == 'e' || *q == 'E')) {
    const char *e = q + 1;
    if (e < end && (*e == '+' || *e == '-'))
      ++e;
    const char *exponent = e;
    while (e < end && isDigit(*e))
      ++e;
    // An 'e' counts only with digits after it, so in "3eV" the number ends after the 3 and "eV" is
    // left as a unit.
    if (e > exponent)
      q = e;
  }
  return q;
}

bool toDouble(const char *begin, const char *end, double &value) {
  // std::from_chars takes a minus sign but no plus. It also reports a number out of range, such as
  // "1e999", which is then no value.
  if (*begin == '+')
    ++begin;
  return std::from_chars(begin, end, value).ec == std::errc();
}

// The number that starts at p and ends where a value may end, else nullptr.
const char *scanValue(const char *p, const char *end, double &value) {
  const char *q = scanNumber(p, end);
  // "12.6V" gives 12.6, while "10:38" is refused because the number stops at a colon.
  if (!q || (q < end && continuesNumber(*q)) || !toDouble(p, q, value))
    return nullptr;
  return q;
}

// "2026-12-14", "14/12/2026", "10:38:15.250", "2026-12-14T10:38:15Z".
bool isDateOrTime(const char *p, const char *end) {
  if (p == end || !isDigit(*p))
    return false;
  bool marked = false;
  for (const char *q = p; q < end; ++q) {
    const char c = *q;
    if (c == ':' || c == '/' || c == '-')
      marked = true;
    else if (!isDigit(c) && c != '.' && c != 'T' && c != 'Z' && c != '+')
      return false;
  }
  // Without one of the marks it is no date: "1.2.3" has only digits and points, so it makes a
  // plain line invalid.
  return marked;
}

void parsePairs(const char *begin, const char *end, std::vector<Reading> &readings) {
  for (const char *p = begin; p < end; ++p) {
    if (*p != '=' && *p != ':')
      continue;
    const char *nameEnd = p;
    while (nameEnd > begin && isBlank(nameEnd[-1]))
      --nameEnd;
    const char *nameStart = nameEnd;
    while (nameStart > begin && isNameChar(nameStart[-1]))
      --nameStart;
    if (nameStart == nameEnd || !isNameStart(*nameStart))
      continue;
    const char *v = p + 1;
    while (v < end && isBlank(*v))
      ++v;
    double value = 0;
    if (const char *after = scanValue(v, end, value)) {
      readings.push_back(
          {QByteArrayView(nameStart, nameEnd - nameStart), value, 0, unitAt(after, end)});
      p = after - 1;
    }
  }
}

// A token of a plain line: a number (with its unit), a date or time to skip,
// or something that makes the line no plain line.
enum class Token { Number, Skipped, Other };

Token readToken(const char *p, const char *end, double &value, QByteArrayView &unit) {
  const char *q = scanNumber(p, end);
  if (q && (q == end || !continuesNumber(*q)) && toDouble(p, q, value)) {
    const char *number = q;
    while (q < end && !isDigit(*q) && *q != '.' && *q != '+' && *q != '-')
      ++q; // a unit
    if (q == end) {
      unit = unitAt(number, end);
      return Token::Number;
    }
  }
  return isDateOrTime(p, end) ? Token::Skipped : Token::Other;
}

void parseFields(const char *begin, const char *end, std::vector<Reading> &readings) {
  qsizetype column = 0;
  const char *p = begin;
  while (p <= end) {
    const char *fieldEnd = p;
    while (fieldEnd < end && !isFieldEnd(*fieldEnd))
      ++fieldEnd;
    bool empty = true;
    for (const char *t = p; t < fieldEnd;) {
      if (*t == ' ') {
        ++t;
        continue;
      }
      const char *tokenEnd = t;
      while (tokenEnd < fieldEnd && *tokenEnd != ' ')
        ++tokenEnd;
      double value = 0;
      QByteArrayView unit;
      switch (readToken(t, tokenEnd, value, unit)) {
      case Token::Number:
        readings.push_back({{}, value, ++column, unit});
        break;
      case Token::Skipped:
        break;
      case Token::Other:
        readings.clear();
        return;
      }
      empty = false;
      t = tokenEnd;
    }
    // "1,,3": the empty field is column 2, so 3 stays column 3.
    if (empty && fieldEnd < end)
      ++column;
    p = fieldEnd + 1;
  }
}

} // namespace

QByteArrayView seriesName(const Reading &reading, FieldDigits &digits) {
  // Field numbers start at 1, so 0 marks a reading with a name of its own.
  if (reading.field == 0)
    return reading.name;
  // A 64-bit count has at most 19 digits, so 24 characters hold it and the result needs no error
  // check.
  const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), reading.field);
  return QByteArrayView(digits.data(), written.ptr - digits.data());
}

void parseReadings(QByteArrayView line, std::vector<Reading> &readings) {
  readings.clear();
  const char *begin = line.data();
  const char *end = begin + line.size();
  parsePairs(begin, end, readings);
  if (readings.empty())
    parseFields(begin, end, readings);
}

} // namespace qrl
