#pragma once

#include <QString>

namespace qrl {

// The program's own path without extension, e.g. "/opt/qrl/qrl-terminal". The
// last-session file and the working picture derive from it. Tests point it at a
// temporary folder with setProgramBase().
QString programBase();
void setProgramBase(const QString &base);

// Where the program's side files go: beside the program when its folder is
// writable and not a system one (/usr/..., /bin, /sbin), else the per-user
// config folder. Same file name either way.
QString programSideFile(const QString &extension);
QString lastSessionFile();    // ".zvc"
QString workingPictureFile(); // ".jpg"

// $XDG_CONFIG_HOME/qrl-terminal, created on demand.
QString userConfigDir();

} // namespace qrl
