// Which commands the active session allows, and the commands that only pass
// through to it.
#include "main/mainfrm.h"

#include "dialogs/modal.h"
#include "dialogs/prompts.h"
#include "dialogs/settingsdialog.h"
#include "logger/maintenancerules.h"
#include "session/childfrm.h"
#include "session/reconnect.h"

#include <QAction>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QToolButton>

namespace qrl {

// Works out every command anew from the active session: first all is switched off or unchecked,
// then the session's own rules switch commands on, and last the toolbar buttons copy the menu.
// Handlers call it after they act, so a cancelled dialog or a refused change also brings the check
// marks back in line with the session.
void TMainFrm::UpdateCommandState() {
  // Each rule may read a command set by an earlier one, so the order matters.
  const bool anySession = SessionCount() > 0;
  // Save stays off until an active session reports unsaved changes; Save As and Close need only
  // that some session exists.
  mnuSaveChild->setEnabled(false);
  mnuSaveChildAs->setEnabled(anySession);
  mnuClose->setEnabled(anySession);
  for (QAction *command :
       {mnuCopy,         mnuPaste,   mnuConnect,   mnuDisconnect,     mnuCamera,
        mnuDisplay,      mnuCapture, mnuYmodem,    mnuUpdateCFG,      mnuUpgradeFW,
        mnuReconnect,    mnuFind,    mnuHistory,   mnuPasteSlowly,    mnuSendLine,
        mnuSendTextFile, mnuPlot,    mnuRunScript, mnuRunScriptAgain, mnuMacroKeys,
        mnuMacroBar})
    command->setEnabled(false);
  mnuReconnect->setChecked(false);
  mnuMacroBar->setChecked(false);
  mnuSendLine->setChecked(false);
  mnuPlot->setChecked(false);
  mnuTimeLog->setChecked(false);
  for (QAction *size : HistoryItems)
    size->setChecked(false);
  for (QAction *window : {mnuCascade, mnuHorizontal, mnuVertical, mnuMinimize, mnuArrange})
    window->setEnabled(anySession);
  mnuCamera->setVisible(false);

  if (TChildFrm *s = activeSession()) {
    // Progress on the strip stands for a running transfer, paced text or script; the rules below
    // use it to keep a second one from starting.
    const bool progressShown = s->progressShown();
    // While a hidden camera's pass-through waits to close, nothing may use the link.
    const bool busy = progressShown || s->cameraClosing();
    mnuSaveChild->setEnabled(s->Unsaved);
    mnuConnect->setEnabled(!s->portOpen());
    // Disconnect also ends a wait to reconnect, when the port is closed.
    mnuDisconnect->setEnabled(s->portOpen() || s->reconnector()->waiting());
    mnuCamera->setVisible(CameraCommandsShown);
    mnuCamera->setEnabled(s->portOpen() && !s->cameraClosing());
    // A camera started during a transfer, or while its request is pending,
    // would put its commands into the transfer's stream.
    const bool transferUnderWay =
        progressShown || s->Maintenance->phase() != MaintenanceExchange::Phase::Idle;
    // Showing needs a version above 0, the value a session has before its logger's banner gave
    // one. A closing camera needs no test here, because the parent menu is already off then.
    mnuCameraShow->setEnabled(!s->cameraShown() && s->LoggerVersion > 0 && !transferUnderWay);
    // Hide, shoot and save form a chain, each reading the command set just before it. With the
    // camera hidden, all three are off; during a transfer, hide stays available while shoot and
    // save go off.
    mnuCameraHide->setEnabled(s->cameraShown() && s->LoggerVersion > 0);
    mnuCameraShoot->setEnabled(mnuCameraHide->isEnabled() && !progressShown);
    // A width of 0 means there is no picture to save yet.
    mnuCameraSave->setEnabled(mnuCameraShoot->isEnabled() && s->pictureWidth() > 0);
    mnuCopy->setEnabled(s->terminalActive());
    mnuPaste->setEnabled(s->terminalActive());
    mnuDisplay->setEnabled(true);
    mnuDisplayText->setChecked(s->DisplayMode == dmText);
    mnuDisplayHex->setChecked(s->DisplayMode == dmHex);
    mnuDisplayMixed->setChecked(s->DisplayMode == dmMixed);
    mnuCapture->setEnabled(s->terminalActive());
    mnuCaptureStart->setText(s->ConfigFileName.isEmpty()
                                 ? QStringLiteral("&To file...")
                                 : QStringLiteral("&To: %1").arg(s->CaptureFileName()));
    mnuCaptureStart->setEnabled(s->captureMode() == 0);
    mnuCaptureStop->setEnabled(s->captureMode() != 0);
    mnuTimeLog->setChecked(s->timeLogChosen());
    mnuFind->setEnabled(s->terminalShown());
    mnuHistory->setEnabled(true);
    // The item whose data equals the session's row count gets the mark; a count that no item
    // offers leaves all of them unmarked.
    for (QAction *size : HistoryItems)
      size->setChecked(size->data().toInt() == s->historyRows());
    mnuYmodem->setEnabled(s->terminalActive());
    mnuYmodemSend->setEnabled(!busy);
    mnuYmodemRecv->setEnabled(!busy);
    // The two updates ask for different proof of a logger: a configuration update needs its serial
    // number, a firmware upgrade an established relay link.
    mnuUpdateCFG->setEnabled(!busy && !s->LoggerSN.isEmpty() && s->terminalShown());
    mnuUpgradeFW->setEnabled(!busy && s->LinkEstablished && s->terminalShown());
    mnuReconnect->setEnabled(true);
    mnuReconnect->setChecked(s->autoReconnect());
    // A paced text shares the strip with the transfers: one at a time.
    mnuPasteSlowly->setEnabled(s->terminalActive() && !busy);
    mnuSendTextFile->setEnabled(s->terminalActive() && !busy);
    mnuSendLine->setEnabled(true);
    mnuSendLine->setChecked(s->sendLineChosen());
    mnuPlot->setEnabled(true);
    mnuPlot->setChecked(s->plotChosen());
    // A script shares the strip and the link with the transfers: one at a time.
    const bool scriptCanRun = s->portOpen() && s->terminalActive() && !busy;
    mnuRunScript->setEnabled(scriptCanRun);
    // Running again also needs a script file the session remembers from before.
    mnuRunScriptAgain->setEnabled(scriptCanRun && !s->scriptFile().isEmpty());
    mnuMacroKeys->setEnabled(true);
    mnuMacroBar->setEnabled(true);
    mnuMacroBar->setChecked(s->macroBarChosen());
  }

  // The buttons copy the menu, so this part has to stay after all the rules above.
  btnConnect->setEnabled(mnuConnect->isEnabled());
  btnDisconnect->setEnabled(mnuDisconnect->isEnabled());
  const QList<std::pair<QToolButton *, QAction *>> camera = {{btnCameraShow, mnuCameraShow},
                                                             {btnCameraHide, mnuCameraHide},
                                                             {btnCameraShoot, mnuCameraShoot},
                                                             {btnCameraSave, mnuCameraSave}};
  for (const auto &[button, item] : camera) {
    // The parent menu is tested too because the camera items are not in the list switched off at
    // the start. With no session, mnuCameraShow may still be enabled from the last one, and only
    // the disabled parent turns its button off.
    button->setEnabled(mnuCamera->isEnabled() && item->isEnabled());
    button->setVisible(mnuCamera->isVisible());
  }
}

// --- commands routed to the active session -----------------------------------

void TMainFrm::mnuSaveChildClick() { runOnActive(&TChildFrm::SaveConfiguration); }

void TMainFrm::mnuSaveChildAsClick() { runOnActive(&TChildFrm::SaveConfigurationAs); }

void TMainFrm::mnuCloseClick() {
  if (QMdiSubWindow *window = m_mdi->activeSubWindow())
    window->close();
}

void TMainFrm::mnuExitClick() { close(); }

// The toolbar button connects at once with the settings as they are; the menu command first shows
// the dialog for the session's link type. A type other than COM, TCP or TAPI leaves the result at
// mrCancel, so the menu command does nothing.
void TMainFrm::mnuConnectClick(QObject *sender) {
  TChildFrm *child = activeSession();
  if (child && !child->portOpen()) {
    // Taken before the password or a dialog can touch the settings, to tell afterwards whether
    // anything changed.
    const QByteArray snapshot = child->Configuration.text();
    int result = mrCancel;
    if (sender == btnConnect) {
      child->Configuration.setValue("PSW", child->SessionPassword);
      child->SetDisplayMode(child->DisplayMode);
      result = mrOk;
    } else {
      const QByteArray type = child->Configuration.value("TYPE").toUpper();
      if (type == "COM") {
        result = TCOMPropDlg(this, child->Configuration).ShowModal();
      } else if (type == "TCP") {
        child->Configuration.setValue("PSW", child->SessionPassword);
        result = TTCPPropDlg(this, child->Configuration).ShowModal();
        // A cancelled dialog takes the password out of the configuration again; it was put there
        // only to fill the dialog.
        if (result != mrOk)
          child->Configuration.setValue("PSW", {});
      } else if (type == "TAPI") {
        result = TModemPropDlg(this, child->Configuration).ShowModal();
      }
    }
    if (result == mrOk) {
      // Letter case is ignored, so settings that differ only in case do not mark the session as
      // unsaved.
      if (child->Configuration.text().compare(snapshot, Qt::CaseInsensitive) != 0)
        child->Unsaved = true;
      child->Connect();
    }
  }
  UpdateCommandState();
}

void TMainFrm::mnuDisconnectClick() {
  TChildFrm *child = activeSession();
  // The same condition that enables the command: with the port closed, a pending reconnect is
  // still there to be ended.
  if (child && (child->portOpen() || child->reconnector()->waiting()))
    child->Disconnect();
  UpdateCommandState();
}

void TMainFrm::mnuCopyClick() { runOnActive(&TChildFrm::EditCopyItemClick); }

void TMainFrm::mnuPasteClick() { runOnActive(&TChildFrm::EditPasteItemClick); }

void TMainFrm::setDisplayMode(TDisplayMode mode) {
  if (TChildFrm *s = activeSession())
    s->SetDisplayMode(mode);
  UpdateCommandState();
}

void TMainFrm::mnuCaptureStartClick() {
  TChildFrm *s = activeSession();
  // Capture starts only on an open port with no capture running, whatever state the menu item was
  // in.
  if (s && s->portOpen() && s->captureMode() == 0)
    s->StartCapture();
  UpdateCommandState();
}

void TMainFrm::mnuReconnectClick(bool on) {
  if (TChildFrm *s = activeSession())
    s->SetAutoReconnect(on);
  UpdateCommandState();
}

void TMainFrm::mnuTimeLogClick(bool on) {
  if (TChildFrm *s = activeSession())
    s->SetTimeLog(on);
  UpdateCommandState();
}

void TMainFrm::mnuPlotClick(bool on) {
  if (TChildFrm *s = activeSession())
    s->SetPlot(on);
  UpdateCommandState();
}

void TMainFrm::mnuFindClick() { runOnActive(&TChildFrm::EditFindClick); }

void TMainFrm::mnuHistoryClick(QAction *item) {
  // The item's data is the row count, the same value UpdateCommandState compares to place the
  // check mark.
  if (TChildFrm *s = activeSession())
    s->SetHistoryRows(item->data().toInt());
  UpdateCommandState();
}

void TMainFrm::mnuCaptureStopClick() {
  TChildFrm *s = activeSession();
  if (s && s->portOpen() && s->captureMode() != 0)
    s->StopCapture();
  UpdateCommandState();
}

void TMainFrm::mnuYmodemSendClick() {
  if (TChildFrm *s = activeSession()) {
    TransferDialog.InitialDir = QFile::decodeName(s->Configuration.value("SENDPATH"));
    // The last file chosen may be another session's: it would take the dialog there.
    TransferDialog.FileName.clear();
    if (TransferDialog.Execute())
      s->StartYmodemSend(TransferDialog.FileName);
  }
  UpdateCommandState();
}

void TMainFrm::mnuYmodemRecvClick() {
  if (TChildFrm *s = activeSession()) {
    const QString last = QFile::decodeName(s->Configuration.value("RECVPATH"));
    // An empty folder means the user cancelled, and no receive starts.
    const QString folder =
        prompts().chooseFolder(QStringLiteral("Save received file to"), folderBrowserStart(last));
    if (!folder.isEmpty())
      s->StartYmodemReceive(folder);
  }
  UpdateCommandState();
}

// --- logger maintenance --------------------------------------------------------

namespace {

// The version and mode checks; false (after telling the user) when refused.
bool loggerReady(const TChildFrm &session, MaintenanceKind kind) {
  // The version is judged before the mode. Version 1.7 is refused with the yModem text even in
  // running mode, 1.8 in the configuration menu gets the request to quit it, and 1.8 in running
  // mode passes. A version never read counts as 0 and is refused as too old.
  const QString refusal = maintenanceRefusal(kind, session.LoggerVersion, session.RunningMode);
  if (!refusal.isEmpty())
    prompts().message(refusal);
  return refusal.isEmpty();
}

// Runs the dialog preset with the session's remembered file; the chosen path or empty.
QString chooseMaintenanceFile(FileDialog &dialog, const TChildFrm &session, const char *key) {
  dialog.InitialDir.clear(); // the file's own folder, or home without one
  dialog.FileName = QFile::decodeName(session.Configuration.value(key));
  // Cancel gives an empty path, which both callers take as "do nothing".
  return dialog.Execute() ? dialog.FileName : QString();
}

} // namespace

// The logger is checked before the file dialog opens, so a refused user is not asked for a file
// first.
void TMainFrm::mnuUpgradeFWClick() {
  TChildFrm *s = activeSession();
  if (!s || !loggerReady(*s, MaintenanceKind::Firmware))
    return;
  const QString path = chooseMaintenanceFile(UpgradeDlg, *s, "FWFILE");
  if (!path.isEmpty())
    s->StartFirmwareUpgrade(path);
  UpdateCommandState();
}

// The checks apply only over a relay link. There a version of 0 is refused, while on a direct
// serial line the same 0 goes straight on to the file dialog.
void TMainFrm::mnuUpdateCFGClick() {
  TChildFrm *s = activeSession();
  if (!s)
    return;
  // Without a relay link the logger's state is not known well enough to refuse.
  if (s->LinkEstablished && !loggerReady(*s, MaintenanceKind::Configuration))
    return;
  const QString path = chooseMaintenanceFile(UpdateDlg, *s, "CFGFILE");
  if (!path.isEmpty())
    s->StartConfigUpdate(path);
  UpdateCommandState();
}

} // namespace qrl
