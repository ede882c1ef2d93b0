#include "platform/savefile.h"

#include "platform/errors.h"

#include <QSaveFile>

namespace qrl {

void saveWholeFile(const QString &path, const QByteArray &bytes) {
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
    throw FileError(QStringLiteral("Cannot create file %1.").arg(path));
}

} // namespace qrl
