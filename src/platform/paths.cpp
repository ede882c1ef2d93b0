/*
 * Derives the places of the program's side files from its own path without extension.
 * programSideFile() tries the program's folder and falls back to the user's config folder, and the
 * two named files only add their extension. The choice is made anew on each call, so it follows a
 * change of the base or of the folder's permissions.
 */
#include "platform/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

namespace qrl {
namespace {
QString g_base;

QString defaultBase() {
  QString exe = QCoreApplication::applicationFilePath();
  if (exe.isEmpty())
    exe = QDir::current().absoluteFilePath(QStringLiteral("qrl-terminal"));
  QFileInfo info(exe);
  // Only the last extension goes: "term-1.2.bin" gives "term-1.2".
  return info.absolutePath() + QLatin1Char('/') + info.completeBaseName();
}

bool folderWritable(const QString &folder) {
  QFileInfo info(folder);
  return info.isDir() && info.isWritable();
}

// An installed program's folder holds no side files, even for root, who could write there.
bool systemFolder(const QString &folder) {
  // The slash after "/usr" keeps a folder such as "/usrdata" from matching.
  return folder == QLatin1String("/bin") || folder == QLatin1String("/sbin") ||
         folder.startsWith(QLatin1String("/usr/"));
}
} // namespace

QString programBase() { return g_base.isEmpty() ? defaultBase() : g_base; }

void setProgramBase(const QString &base) { g_base = base; }

QString userConfigDir() {
  QString root = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  QString dir = root + QStringLiteral("/qrl-terminal");
  QDir().mkpath(dir);
  return dir;
}

QString programSideFile(const QString &extension) {
  QFileInfo base(programBase());
  if (folderWritable(base.absolutePath()) && !systemFolder(base.absolutePath()))
    return base.absoluteFilePath() + extension;
  return userConfigDir() + QLatin1Char('/') + base.fileName() + extension;
}

QString lastSessionFile() { return programSideFile(QStringLiteral(".zvc")); }

QString workingPictureFile() { return programSideFile(QStringLiteral(".jpg")); }

} // namespace qrl
