#pragma once

#include <QString>

namespace qrl {

// Makes the desktop open ".zvc" files with this program: a shared-mime-info
// package, a .desktop entry whose Exec is `programPath` and a default in
// mimeapps.list, all under the user's XDG folders. Runs at every start; any
// failure is silently ignored (a read-only home must not stop the program).
void registerFileAssociation(const QString &programPath);

inline constexpr char kZvcMimeType[] = "application/x-qrl-terminal-zvc";
inline constexpr char kDesktopFileName[] = "qrl-terminal.desktop";

} // namespace qrl
