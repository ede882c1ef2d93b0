// The commands that send to the active session's logger console: the send
// line, texts sent at a pace, console scripts and macro keys.
#include "main/mainfrm.h"

#include "session/childfrm.h"
#include "session/sendline.h"

#include <QAction>
#include <QEvent>

namespace qrl {

void TMainFrm::mnuPasteSlowlyClick() {
  runOnActive(&TChildFrm::PasteSlowlyClick);
  UpdateCommandState();
}

void TMainFrm::mnuSendLineClick(bool on) {
  if (TChildFrm *s = activeSession())
    s->SetSendLine(on);
  UpdateCommandState();
}

// Ctrl+Shift+L on a send line that is shown while the keyboard is elsewhere
// brings the keyboard to it; only from the line itself does it hide it.
bool TMainFrm::eventFilter(QObject *watched, QEvent *event) {
  if (watched != mnuSendLine || event->type() != QEvent::Shortcut)
    return QMainWindow::eventFilter(watched, event);
  TChildFrm *s = activeSession();
  if (!s || !s->sendLine()->isVisible() || s->sendLine()->hasKeyboard())
    return false;
  s->sendLine()->open();
  return true;
}

namespace {

// An existing file for the console, the dialog preset with `preset`; empty
// when cancelled.
QString chooseConsoleFile(const QString &title, const QString &filter, const QString &preset) {
  FileDialogSetup setup;
  setup.title = title;
  setup.filter = filter;
  setup.mustExist = true;
  FileDialog dialog(setup);
  dialog.FileName = preset;
  return dialog.Execute() ? dialog.FileName : QString();
}

} // namespace

void TMainFrm::mnuSendTextFileClick() {
  TChildFrm *s = activeSession();
  if (!s)
    return;
  const QString path =
      chooseConsoleFile(QStringLiteral("Select text file to send"),
                        QStringLiteral("Text files (*.txt *.cfg);;Any files (*)"), {});
  if (!path.isEmpty())
    s->SendTextFile(path);
  UpdateCommandState();
}

void TMainFrm::mnuRunScriptClick() {
  TChildFrm *s = activeSession();
  if (!s)
    return;
  // The script chosen last in this session, else its own folder.
  const QString path =
      chooseConsoleFile(QStringLiteral("Select script to run"),
                        QStringLiteral("Scripts (*.txt *.script);;Any files (*)"), s->scriptFile());
  if (!path.isEmpty())
    s->RunScript(path);
  UpdateCommandState();
}

void TMainFrm::mnuRunScriptAgainClick() {
  TChildFrm *s = activeSession();
  if (s && !s->scriptFile().isEmpty())
    s->RunScriptAgain();
  UpdateCommandState();
}

void TMainFrm::mnuMacroKeysClick() {
  runOnActive(&TChildFrm::EditMacroKeys);
  UpdateCommandState();
}

void TMainFrm::mnuMacroBarClick(bool on) {
  if (TChildFrm *s = activeSession())
    s->SetMacroBar(on);
  UpdateCommandState();
}

} // namespace qrl
