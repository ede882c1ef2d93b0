#include "main/application.h"

#include "dialogs/prompts.h"
#include "platform/errors.h"

namespace qrl {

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
