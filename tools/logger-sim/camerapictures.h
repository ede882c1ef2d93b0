#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>

#include <vector>

// The camera's pictures: a fixed file when one is given, otherwise real JPEGs made once
// per resolution and kept for every later shot.
class CameraPictures {
public:
  explicit CameraPictures(QString fixedFile) : fixedFile_(std::move(fixedFile)) {}

  // code is the take-picture resolution byte '1'..'4'; empty when no picture can be made.
  QByteArray picture(char code);

  static QByteArray encodeJpeg(int width, int height);
  // `rgb` holds width x height pixels, three bytes each, row after row.
  static QByteArray encodeRgb(const std::vector<unsigned char> &rgb, int width, int height,
                              int quality);

private:
  QString fixedFile_;
  QHash<int, QByteArray> cache_;
};
