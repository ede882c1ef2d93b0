#include "main/application.h"
#include "main/mainfrm.h"

int main(int argc, char **argv) {
  qrl::TApplication app(argc, argv);
  QStringList files = app.arguments().mid(1);
  qrl::TMainFrm window(files);
  window.show();
  return app.exec();
}
