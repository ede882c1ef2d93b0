/*
 * Picks an existing folder for a file or folder dialog to open in, and runs the file dialog
 * through the installed prompts.
 */
#include "dialogs/filedialog.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace qrl {
namespace {
bool isFolder(const QString &path) { return !path.isEmpty() && QFileInfo(path).isDir(); }
} // namespace

bool FileDialog::Execute() {
  QString chosen = prompts().chooseFile(m_setup, startFolder(), FileName);
  if (chosen.isEmpty())
    return false;
  // Reached only with a chosen path, so cancelling keeps the earlier name as the next preset.
  FileName = chosen;
  return true;
}

QString FileDialog::startFolder() const {
  if (isFolder(InitialDir))
    return InitialDir;
  // A relative name is passed over, as its folder would depend on the working directory.
  const QFileInfo preset(FileName);
  if (!FileName.isEmpty() && preset.isAbsolute() && isFolder(preset.absolutePath()))
    return preset.absolutePath();
  return QDir::homePath();
}

QString folderBrowserStart(const QString &remembered) {
  if (isFolder(remembered))
    return remembered;
  const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
  return isFolder(desktop) ? desktop : QDir::homePath();
}

} // namespace qrl
