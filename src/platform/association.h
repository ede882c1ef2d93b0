#pragma once

#include <QString>

namespace qrl {

// Makes the desktop open ".zvc" files with this program: a shared-mime-info
// package, a .desktop entry whose Exec is `programPath` and a default in
// mimeapps.list, all under the user's XDG folders. Runs at every start; any
// failure is silently ignored (a read-only home must not stop the program).
// When an installed package's own files already open the type with
// `programPath`, nothing is written and our earlier per-user copies, which
// would hide the package's entry, are removed.
void registerFileAssociation(const QString &programPath);

inline constexpr char kZvcMimeType[] = "application/x-qrl-terminal-zvc";
inline constexpr char kDesktopFileName[] = "qrl-terminal.desktop";

} // namespace qrl
