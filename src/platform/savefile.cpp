#include "platform/savefile.h"

#include "platform/errors.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace qrl {

namespace {
bool writeInPlace(const QString &path, const QByteArray &data) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(data) != data.size())
    return false;
  file.close();
  return file.error() == QFileDevice::NoError;
}
} // namespace

void saveWholeFile(const QString &path, const QByteArray &bytes) {
  QSaveFile file(path);
  bool written = false;
  if (file.open(QIODevice::WriteOnly))
    written = file.write(bytes) == bytes.size() && file.commit();
  else
    // A writable file in a folder that takes no new files (a shared settings
    // folder) has no room beside it for the temporary copy.
    written = QFileInfo::exists(path) && writeInPlace(path, bytes);
  if (!written)
    throw FileError(QStringLiteral("Cannot create file %1.").arg(path));
}

} // namespace qrl
