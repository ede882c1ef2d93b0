#include "logger/loggerstate.h"

namespace qrl {
namespace {
bool isDigit(char c) { return c >= '0' && c <= '9'; }
} // namespace

double parseLoggerVersion(const QByteArray &data) {
  int begin = 0, end = int(data.size());
  while (begin < end && quint8(data[begin]) <= 32)
    ++begin;
  while (end > begin && quint8(data[end - 1]) <= 32)
    --end;
  const QByteArray text = data.mid(begin, end - begin);
  int i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    ++i;
  int digits = 0;
  for (; i < text.size() && isDigit(text[i]); ++i)
    ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    for (; i < text.size() && isDigit(text[i]); ++i)
      ++digits;
  }
  // "5." and ".5" both count as numbers, but a lone sign or point has no digit and gives 0.
  if (digits == 0)
    return 0;
  int numberEnd = i;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    // An exponent counts only with a digit in it: "1.8e+" reads as 1.8, "1.8e1" as 18.
    int j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-'))
      ++j;
    if (j < text.size() && isDigit(text[j])) {
      while (j < text.size() && isDigit(text[j]))
        ++j;
      numberEnd = j;
    }
  }
  // QByteArray::toDouble always reads "." as the separator, whatever the locale.
  bool ok = false;
  const double value = text.left(numberEnd).toDouble(&ok);
  // A number too large for a double, such as 1e999, clears ok and gives 0 instead of infinity.
  return ok ? value : 0;
}

} // namespace qrl
