#include "main/application.h"
#include "main/mainfrm.h"

int main(int argc, char **argv) {
  const QStringList files = qrl::configurationFiles(argc, argv);
  qrl::TApplication app(argc, argv);
  qrl::TMainFrm window(files);
  window.show();
  return app.exec();
}
