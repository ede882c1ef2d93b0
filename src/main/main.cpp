/*
 * Prints the answer to a command-line query and exits, or else opens the main window and runs the
 * event loop.
 */
#include "main/application.h"
#include "main/mainfrm.h"

#include <cstdio>

int main(int argc, char **argv) {
  if (const QString answer = qrl::commandLineAnswer(argc, argv); !answer.isEmpty()) {
    std::fputs(answer.toLocal8Bit().constData(), stdout);
    return 0;
  }
  const QStringList files = qrl::configurationFiles(argc, argv);
  qrl::TApplication app(argc, argv);
  qrl::TMainFrm window(files);
  window.show();
  return app.exec();
}
