#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

namespace qrl {

// Decodes a whole JPEG held in memory with libjpeg. A truncated or corrupt
// picture is an error, not a half-grey image, and the memory it may take is
// bounded whatever its header claims.
class JpegDecoder {
public:
  // Far beyond the camera's 1280 x 1024, far below what would hurt.
  static constexpr qint64 kMaxPixels = 16 * 1024 * 1024;
  static constexpr long kMaxWorkBytes = 64L * 1024 * 1024;

  // A null image on failure; error() then says why.
  QImage decode(const QByteArray &jpeg);
  QString error() const { return m_error; }

private:
  QString m_error;
};

} // namespace qrl
