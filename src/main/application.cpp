#include "main/application.h"

#include "dialogs/prompts.h"
#include "platform/errors.h"

#include <QFile>

namespace qrl {

QStringList configurationFiles(int argc, const char *const *argv) {
  QStringList files;
  for (int i = 1; i < argc; ++i)
    files << QFile::decodeName(argv[i]);
  return files;
}

TApplication::TApplication(int &argc, char **argv) : QApplication(argc, argv) {
  setApplicationName(QStringLiteral("qrl-terminal"));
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
