#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QString>

namespace qrl {

// The file an exchange sends, read whole; its size is what the header announces.
// Throws FileError when it cannot be opened, is too large or cannot be read.
QByteArray readWholeFile(const QString &path);

// Files many exchanges of one run send: one copy in memory, read again only when
// the file on disk changed (size or modification time).
class WholeFileCache {
public:
  QByteArray read(const QString &path);

private:
  struct Entry {
    qint64 size = -1;
    QDateTime modified;
    QByteArray bytes;
  };
  QHash<QString, Entry> m_files;
};

} // namespace qrl
