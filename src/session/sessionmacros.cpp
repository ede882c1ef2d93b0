// The session's macro keys: F1 to F12 and the macro bar's buttons send the
// texts the user gave them, by the send line's path.
#include "session/childfrm.h"

#include "console/macrokeys.h"
#include "dialogs/macrodialog.h"
#include "dialogs/modal.h"
#include "session/macrobar.h"
#include "view/terminalwidget.h"

namespace qrl {

void TChildFrm::wireMacroKeys() {
  connect(AdTerminal, &TAdTerminal::functionKeyPressed, this, &TChildFrm::SendMacroKey);
  connect(m_macroBar, &MacroBar::keyPressed, this, &TChildFrm::SendMacroKey);
}

bool TChildFrm::macroBarChosen() const { return Configuration.intValue("MACROBAR", 0) != 0; }

void TChildFrm::SetMacroBar(bool on) {
  if (on != macroBarChosen()) {
    // Absent unless chosen, so a session that never shows it saves as it was.
    Configuration.setValue("MACROBAR", on ? QByteArray("1") : QByteArray());
    Unsaved = true;
  }
  showMacroKeys();
}

void TChildFrm::showMacroKeys() {
  m_macroBar->setKeys(macroKeysFrom(Configuration));
  m_macroBar->setVisible(macroBarChosen());
}

void TChildFrm::EditMacroKeys() {
  const QByteArray before = Configuration.text();
  if (TMacroKeysDlg(this, Configuration).ShowModal() != mrOk)
    return;
  if (Configuration.text() != before)
    Unsaved = true;
  showMacroKeys();
}

// An unset key sends nothing, as the function keys always did. A set one is a
// deliberate act, like a send-line entry: what keeps it from going is said.
void TChildFrm::SendMacroKey(int index) {
  const MacroKey key = macroKeysFrom(Configuration).value(index);
  if (!key.isSet())
    return;
  const HexParse line = key.bytes();
  if (!line.ok()) {
    showLinkError(QStringLiteral("F%1 sends nothing: %2").arg(index + 1).arg(line.error));
    return;
  }
  sendLineBytes(line.bytes, {});
}

} // namespace qrl
