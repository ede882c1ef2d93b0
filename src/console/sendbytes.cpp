/*
 * Builds the bytes a console line puts on the wire and maps line ends to their stored words. Text
 * is encoded or its hexadecimal pairs parsed, then the line end is appended; a parse error travels
 * back in the result.
 */
#include "console/sendbytes.h"

#include "terminal/cp437.h"

namespace qrl {

QByteArray lineEndBytes(LineEnd end) {
  switch (end) {
  case LineEnd::None:
    return {};
  case LineEnd::CR:
    return QByteArrayLiteral("\r");
  case LineEnd::LF:
    return QByteArrayLiteral("\n");
  case LineEnd::CRLF:
    return QByteArrayLiteral("\r\n");
  }
  return {};
}

QByteArray lineEndKey(LineEnd end) {
  switch (end) {
  case LineEnd::None:
    return "NONE";
  case LineEnd::CR:
    return "CR";
  case LineEnd::LF:
    return "LF";
  case LineEnd::CRLF:
    return "CRLF";
  }
  return "CR";
}

LineEnd lineEndFromKey(const QByteArray &key) {
  // CR is left out because it is the fallback: "cr" and "XYZ" both end there.
  for (LineEnd end : {LineEnd::None, LineEnd::LF, LineEnd::CRLF})
    if (key.compare(lineEndKey(end), Qt::CaseInsensitive) == 0)
      return end;
  return LineEnd::CR;
}

int hexDigit(char16_t c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

HexParse parseHexPairs(QStringView text) {
  HexParse result;
  int pending = -1; // the first digit of a pair, waiting for its second
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    // The pending digit survives a blank, so "0 1" is the one byte 01.
    if (c == QLatin1Char(' ') || c == QLatin1Char('\t'))
      continue;
    const int digit = hexDigit(c.unicode());
    if (digit < 0) {
      result.bytes.clear();
      // The position counts from 1, blanks included: "01 G" reports 4.
      result.error = QStringLiteral("\"%1\" at position %2 is not a hexadecimal digit")
                         .arg(QString(c))
                         .arg(i + 1);
      return result;
    }
    if (pending < 0) {
      pending = digit;
    } else {
      result.bytes.append(char(pending * 16 + digit));
      pending = -1;
    }
  }
  // "01a" ends with 10 pending: the byte 01 is discarded and the message suggests 0A.
  if (pending >= 0) {
    result.bytes.clear();
    result.error = QStringLiteral("The last byte has one hexadecimal digit; write two, as 0%1")
                       .arg(QString::number(pending, 16).toUpper());
  }
  return result;
}

HexParse consoleLineBytes(QStringView text, bool hex, LineEnd end) {
  // The screen's code page, as typed keys and pasted text go.
  HexParse result = hex ? parseHexPairs(text) : HexParse{cp437Encode(text), {}};
  // Empty text is no error, so the line end goes out alone; a failed parse gets none, which keeps
  // its bytes empty.
  if (result.ok())
    result.bytes += lineEndBytes(end);
  return result;
}

} // namespace qrl
