#pragma once

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <utility>

namespace qrl {

// What a line typed for the logger's console becomes on the wire: its text in
// the screen's code page, or bytes written as hexadecimal pairs, followed by
// the chosen line end.

enum class LineEnd { None, CR, LF, CRLF };

QByteArray lineEndBytes(LineEnd end);
// The session file's word for a line end ("NONE", "CR", "LF", "CRLF"); an
// unknown word reads as CR, the default.
QByteArray lineEndKey(LineEnd end);
LineEnd lineEndFromKey(const QByteArray &key);
// The line ends as the window offers them, in order, with their captions.
inline constexpr std::pair<const char *, LineEnd> kLineEndChoices[] = {
    {"None", LineEnd::None}, {"CR", LineEnd::CR}, {"LF", LineEnd::LF}, {"CR LF", LineEnd::CRLF}};

// Hexadecimal pairs such as "01 A5 04" or "01a504": blanks anywhere, either
// case. Anything else leaves `bytes` empty and says why in `error`.
struct HexParse {
  QByteArray bytes;
  QString error; // empty when the whole text was pairs of digits
  bool ok() const { return error.isEmpty(); }
};
HexParse parseHexPairs(QStringView text);
// The value of one hexadecimal digit of either case; -1 for any other character.
int hexDigit(char16_t c);

// A console line as the send line and the macro keys send it: the text in the
// screen's code page, or its hexadecimal pairs, then the line end. A
// hexadecimal text that is not whole pairs gives no bytes and its error.
HexParse consoleLineBytes(QStringView text, bool hex, LineEnd end);

} // namespace qrl
