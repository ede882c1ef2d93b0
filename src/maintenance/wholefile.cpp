/*
 * Loads a whole file into memory, either directly or through a cache keyed by the path as given.
 */
#include "maintenance/wholefile.h"

#include "platform/errors.h"

#include <QFile>
#include <QFileInfo>

#include <limits>

namespace qrl {

QByteArray readWholeFile(const QString &path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    throw FileError(QStringLiteral("Cannot open file \"%1\". %2").arg(path, file.errorString()));
  if (file.size() > std::numeric_limits<int>::max())
    throw FileError(QStringLiteral("Cannot send file \"%1\". It is too large.").arg(path));
  QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError)
    throw FileError(QStringLiteral("Cannot read file \"%1\". %2").arg(path, file.errorString()));
  return bytes;
}

QByteArray WholeFileCache::read(const QString &path) {
  const QFileInfo info(path);
  Entry &entry = m_files[path];
  // The size and time are taken before the read, so a change during it triggers another read next
  // time. A missing file also goes to readWholeFile(), which throws instead of serving the old
  // copy.
  if (!info.isFile() || info.size() != entry.size || info.lastModified() != entry.modified) {
    entry.bytes = readWholeFile(path);
    entry.size = info.size();
    entry.modified = info.lastModified();
  }
  return entry.bytes;
}

} // namespace qrl
