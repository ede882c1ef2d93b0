/*
 * Builds the text byte by byte; the limit counts input bytes, and one byte can grow to four
 * characters, as 0x01 does to \x01.
 */
#pragma once

#include <QByteArray>
#include <QString>

// Bytes as one printable line for --verbose: text stays text, the rest becomes escapes.
inline QString readableBytes(const QByteArray &bytes, int limit = 256) {
  QString out;
  const int shown = std::min<int>(bytes.size(), limit);
  for (int i = 0; i < shown; ++i) {
    const auto c = static_cast<unsigned char>(bytes.at(i));
    if (c == '\r')
      out += QStringLiteral("\\r");
    else if (c == '\n')
      out += QStringLiteral("\\n");
    else if (c == '\\')
      out += QStringLiteral("\\\\");
    else if (c >= 0x20 && c < 0x7F)
      out += QChar(c);
    else
      out += QStringLiteral("\\x%1").arg(c, 2, 16, QChar('0'));
  }
  // The figure is the full size: 300 bytes at limit 256 end in "... (300 bytes)".
  if (bytes.size() > shown)
    out += QStringLiteral("... (%1 bytes)").arg(bytes.size());
  return out;
}
