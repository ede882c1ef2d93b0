#pragma once

#include <QApplication>
#include <QIcon>

namespace qrl {

// Every command-line argument is a configuration file to open. Read argv before
// the application object exists: Qt takes out the arguments it knows (-style,
// -reverse, -session, ...), which here are file names.
QStringList configurationFiles(int argc, const char *const *argv);

// What `--help` or `--version` prints instead of starting the window; empty
// for any other command line.
QString commandLineAnswer(int argc, const char *const *argv);

// The GUI application. An error that escapes an event handler is shown in the
// error box and the event loop goes on, so one failed command never ends the
// program.
class TApplication : public QApplication {
  Q_OBJECT
public:
  TApplication(int &argc, char **argv);
  bool notify(QObject *receiver, QEvent *event) override;

  // The program's icon in every size the build drew from its SVG.
  static QIcon programIcon();
};

} // namespace qrl
