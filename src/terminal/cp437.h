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
// Characters with no code page 437 byte are skipped; *complete tells whether any were.
QByteArray cp437Encode(QStringView text, bool *complete = nullptr);

} // namespace qrl
