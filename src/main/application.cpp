/*
 * Answers the command line, builds the application object and guards its event loop. The two argv
 * functions need no application object, so they can run before the constructor lets Qt change the
 * arguments. From then on events pass through notify(), where exceptions from handlers end up in
 * an error box.
 */
#include "main/application.h"

#include "dialogs/prompts.h"
#include "platform/association.h"
#include "platform/errors.h"
#include "platform/version.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QIcon>

namespace qrl {

// Options are not filtered out: "--help" would come back as a file name, so commandLineAnswer()
// has to be asked first.
QStringList configurationFiles(int argc, const char *const *argv) {
  QStringList files;
  for (int i = 1; i < argc; ++i)
    files << QFile::decodeName(argv[i]);
  return files;
}

QString commandLineAnswer(int argc, const char *const *argv) {
  for (int i = 1; i < argc; ++i) {
    const QByteArrayView argument(argv[i]);
    if (argument == "--version")
      return QStringLiteral("qrl-terminal %1\n").arg(QLatin1String(kPackageVersion));
    if (argument == "--help")
      return QStringLiteral("Usage: qrl-terminal [SESSION.zvc...]\n"
                            "Opens each session file in its own window; without one, the last\n"
                            "session, or a new serial session.\n\n"
                            "  --help     show this text and exit\n"
                            "  --version  show the version and exit\n");
  }
  return {};
}

// Qt keeps the reference to argc, so argc and argv must outlive this object.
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
    // Exceptions that are neither UserError nor derived from std::exception still pass through.
    return QApplication::notify(receiver, event);
  } catch (const UserError &error) {
    prompts().error(error.message());
  } catch (const std::exception &error) {
    prompts().error(QString::fromLocal8Bit(error.what()));
  }
  // After an exception the event is reported as not handled.
  return false;
}

} // namespace qrl
