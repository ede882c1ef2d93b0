#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringView>

namespace qrl {

// The logger talks in the PC's OEM code page; the screen shows and copies its
// upper half as those glyphs, and typed text goes back the same way.
char16_t cp437ToUnicode(quint8 code);
QString cp437Decode(QByteArrayView bytes);
// A character with no code page 437 byte becomes '?', so the peer sees where it
// was and the text keeps its length.
QByteArray cp437Encode(QStringView text);

} // namespace qrl
