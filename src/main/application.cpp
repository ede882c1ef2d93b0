#include "main/application.h"

#include "dialogs/prompts.h"
#include "platform/association.h"
#include "platform/errors.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QIcon>

namespace qrl {

QStringList configurationFiles(int argc, const char *const *argv) {
  QStringList files;
  for (int i = 1; i < argc; ++i)
    files << QFile::decodeName(argv[i]);
  return files;
}

TApplication::TApplication(int &argc, char **argv) : QApplication(argc, argv) {
  setApplicationName(QStringLiteral("qrl-terminal"));
  // Ties the windows to the menu entry (the Wayland app id), whose icon they then share.
  setDesktopFileName(QFileInfo(QLatin1String(kDesktopFileName)).completeBaseName());
  setWindowIcon(programIcon());
}

QIcon TApplication::programIcon() {
  QIcon icon;
  QDirIterator sizes(QStringLiteral(":/icons"), {QStringLiteral("*.png")}, QDir::Files,
                     QDirIterator::Subdirectories);
  while (sizes.hasNext())
    icon.addFile(sizes.next());
  return icon;
}

bool TApplication::notify(QObject *receiver, QEvent *event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (const UserError &error) {
    prompts().error(error.message());
  } catch (const std::exception &error) {
    prompts().error(QString::fromLocal8Bit(error.what()));
  }
  return false;
}

} // namespace qrl
