#pragma once

#include <QByteArray>
#include <QString>

namespace qrl {

// Writes a whole file at once: the old one stays until the new one is
// complete; in a folder that takes no new files it writes the file in place.
// Throws FileError("Cannot create file <path>.") on failure.
void saveWholeFile(const QString &path, const QByteArray &bytes);

} // namespace qrl
