#pragma once

#include <QByteArray>
#include <QString>

namespace qrl {

// Who may read a file the writer creates; a file that exists keeps its mode.
enum class NewFileAccess { Usual, OwnerOnly };

// Writes a whole file at once: the old one stays until the new one is
// complete; in a folder that takes no new files it writes the file in place.
// Returns the system's reason when it fails, else an empty text.
QString writeWholeFile(const QString &path, const QByteArray &bytes,
                       NewFileAccess access = NewFileAccess::Usual);

// The same; throws FileError("Cannot create file <path>.") on failure.
void saveWholeFile(const QString &path, const QByteArray &bytes);

} // namespace qrl
