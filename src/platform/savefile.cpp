#include "platform/savefile.h"

#include "platform/errors.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

namespace qrl {

namespace {
// Unbuffered, and the rest written again after a short write: a full disk
// takes part of a write without a word, and only the next one says why.
bool writeAll(QFileDevice &file, const QByteArray &bytes) {
  for (qint64 done = 0; done < bytes.size();) {
    const qint64 written = file.write(bytes.constData() + done, bytes.size() - done);
    if (written <= 0)
      return false;
    done += written;
  }
  return true;
}

QString writeInPlace(const QString &path, const QByteArray &bytes) {
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered) ||
      !writeAll(file, bytes))
    return file.errorString();
  file.close();
  return file.error() == QFileDevice::NoError ? QString() : file.errorString();
}
} // namespace

QString writeWholeFile(const QString &path, const QByteArray &bytes, NewFileAccess access) {
  const bool exists = QFileInfo::exists(path);
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
    // A writable file in a folder that takes no new files (a shared settings
    // folder) has no room beside it for the temporary copy.
    return exists ? writeInPlace(path, bytes) : file.errorString();
  // Before a byte is in it: the copy becomes the file.
  if (access == NewFileAccess::OwnerOnly && !exists &&
      !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
    return file.errorString();
  if (!writeAll(file, bytes) || !file.commit())
    return file.errorString();
  return {};
}

void saveWholeFile(const QString &path, const QByteArray &bytes) {
  if (!writeWholeFile(path, bytes).isEmpty())
    throw FileError(QStringLiteral("Cannot create file %1.").arg(path));
}

} // namespace qrl
