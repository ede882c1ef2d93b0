#pragma once

#include "dialogs/modal.h"
#include "dialogs/prompts.h"

#include <QAbstractButton>
#include <QDialog>
#include <QStringList>

#include <functional>

// Answers the program's questions from a script and records what was asked,
// so no test ever waits on a real modal box.
class ScriptedPrompts : public qrl::Prompts {
public:
  QStringList messages, confirmations, errors, fileDialogs, folderDialogs;
  QStringList warnings;           // the messages shown with the warning icon
  QStringList fileDialogPresets;  // the file name each file dialog was preset with
  QStringList fileDialogFolders;  // the folder each file dialog opened in
  QStringList folderDialogStarts; // the folder each folder browser opened at
  QList<bool> confirmAnswers;     // default: No
  QStringList fileAnswers;        // default: cancelled
  QStringList folderAnswers;      // default: cancelled

  void message(const QString &text) override { messages << text; }
  void warning(const QString &text) override {
    messages << text;
    warnings << text;
  }
  bool confirm(const QString &text) override {
    confirmations << text;
    return confirmAnswers.isEmpty() ? false : confirmAnswers.takeFirst();
  }
  void error(const QString &text) override { errors << text; }
  QString chooseFile(const qrl::FileDialogSetup &setup, const QString &folder,
                     const QString &fileName) override {
    fileDialogs << setup.title;
    fileDialogPresets << fileName;
    fileDialogFolders << folder;
    return fileAnswers.isEmpty() ? QString() : fileAnswers.takeFirst();
  }
  QString chooseFolder(const QString &title, const QString &start) override {
    folderDialogs << title;
    folderDialogStarts << start;
    return folderAnswers.isEmpty() ? QString() : folderAnswers.takeFirst();
  }

  // Installs a fresh instance and returns it (owned by the prompts registry).
  static ScriptedPrompts *install() {
    auto owned = std::make_unique<ScriptedPrompts>();
    ScriptedPrompts *raw = owned.get();
    qrl::installPrompts(std::move(owned));
    return raw;
  }
};

// Settings dialogs shown modally: each is recorded by class name and answered
// by the scripted function (default: Cancel).
struct ScriptedDialogs {
  QStringList shown;
  std::function<int(QDialog &)> answer;

  void install() {
    qrl::setModalRunner([this](QDialog &dialog) {
      shown
          << QString::fromLatin1(dialog.metaObject()->className()).section(QLatin1String("::"), -1);
      return answer ? answer(dialog) : int(qrl::mrCancel);
    });
  }
};

// Presses OK on a settings dialog as a user would.
inline int pressOk(QDialog &dialog) {
  if (auto *ok = dialog.findChild<QAbstractButton *>(QStringLiteral("OKBtn")))
    ok->click();
  return dialog.result() == QDialog::Accepted ? qrl::mrOk : qrl::mrCancel;
}
