#pragma once

#include <QString>

#include <memory>

class QMessageBox;

namespace qrl {

// What a file dialog shows and enforces. Filters are Qt filter strings.
struct FileDialogSetup {
  QString title;
  QString filter;
  QString defaultSuffix; // without the dot
  bool save = false;
  bool mustExist = false;
  bool confirmOverwrite = false;
};

// Every question the program asks the user goes through here, so a test can
// install a scripted answerer and never block on a real modal box.
class Prompts {
public:
  virtual ~Prompts() = default;
  // Plain box with one OK button and the application title as caption.
  virtual void message(const QString &text) = 0;
  // The same box with the warning icon, for an operation that failed.
  virtual void warning(const QString &text) = 0;
  // "Confirm" box, question icon, Yes/No. True for Yes.
  virtual bool confirm(const QString &text) = 0;
  // Error box, error icon, application title.
  virtual void error(const QString &text) = 0;
  // Returns the chosen path, empty when cancelled.
  virtual QString chooseFile(const FileDialogSetup &setup, const QString &folder,
                             const QString &fileName) = 0;
  // Returns the chosen folder, empty when cancelled.
  virtual QString chooseFolder(const QString &title, const QString &startFolder) = 0;
};

Prompts &prompts();
// Takes ownership; the previous one is destroyed. Null restores the Qt prompts.
void installPrompts(std::unique_ptr<Prompts> replacement);

// The real thing: Qt's message boxes and file dialogs.
class QtPrompts : public Prompts {
public:
  void message(const QString &text) override;
  void warning(const QString &text) override;
  bool confirm(const QString &text) override;
  void error(const QString &text) override;
  QString chooseFile(const FileDialogSetup &setup, const QString &folder,
                     const QString &fileName) override;
  QString chooseFolder(const QString &title, const QString &startFolder) override;
};

// The width a box needs for its title to be read whole in the title bar.
int titleRoomPx(const QString &title);
// Widens a message box whose contents are set to at least titleRoomPx().
void fitTitle(QMessageBox &box);

} // namespace qrl
