// The commands that send to the active session's logger console: the send
// line, and texts sent at a pace.
#include "main/mainfrm.h"

#include "session/childfrm.h"

#include <QAction>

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

void TMainFrm::mnuSendTextFileClick() {
  TChildFrm *s = activeSession();
  if (!s)
    return;
  FileDialogSetup setup;
  setup.title = QStringLiteral("Select text file to send");
  setup.filter = QStringLiteral("Text files (*.txt *.cfg);;Any files (*)");
  setup.mustExist = true;
  FileDialog dialog(setup);
  if (dialog.Execute())
    s->SendTextFile(dialog.FileName);
  UpdateCommandState();
}

} // namespace qrl
