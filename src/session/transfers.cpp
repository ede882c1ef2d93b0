// The session side of maintenance transfers: the progress strip with its
// "Abort" button, the trigger dispatch, and what the user sees of the
// firmware upgrade and configuration update the exchange carries out.
#include "session/childfrm.h"

#include "comms/port.h"
#include "comms/porterror.h"
#include "dialogs/postedmessages.h"
#include "dialogs/prompts.h"
#include "session/statusline.h"
#include "view/terminalwidget.h"
#include "ymodem/protocol.h"

#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>

namespace qrl {

void TChildFrm::ShowProgress(const QString &title, bool visible) {
  OperationTitle = title;
  ProgressTitle->setText(title + QStringLiteral(", Please wait..."));
  ProgressPanel->setVisible(visible);
  ProgressBar->setValue(0);
}

void TChildFrm::StartProgress(const QString &title, int maximum) {
  ShowProgress(title, true);
  ProgressBar->setMaximum(maximum);
  // Nothing that would start another transfer may stay offered meanwhile.
  updateCommands();
}

void TChildFrm::EndProgress() {
  ProgressPanel->hide();
  updateCommands();
}

bool TChildFrm::progressShown() const { return !ProgressPanel->isHidden(); }

bool TChildFrm::transferRunning() const {
  return progressShown() || yModemProtocol->InProgress() ||
         Maintenance->phase() != MaintenanceExchange::Phase::Idle;
}

QString TChildFrm::transferQuestion() const {
  if (!transferRunning() && !m_paced->running())
    return {};
  // A new session's only name is its caption.
  const QString session =
      ConfigFileName.isEmpty() ? windowTitle() : QFileInfo(ConfigFileName).fileName();
  return QStringLiteral("\"%1\" is still running in %2. Stop it and close?")
      .arg(OperationTitle, session);
}

// The transfer may have ended while its question was open. YMODEM is left to
// the window's end, which cancels it as Abort does but posts no failure box
// about a window that is gone.
void TChildFrm::stopTransfer() {
  if (yModemProtocol->InProgress())
    return;
  if (scriptRunning()) {
    stopScriptQuietly();
    return;
  }
  if (m_paced->running()) {
    // Nobody is left to read where it stopped, and at Exit a box would keep
    // the program alive after its window.
    m_paced->blockSignals(true);
    m_paced->abort();
    m_paced->blockSignals(false);
    m_held->drop();
    EndProgress();
    return;
  }
  if (transferRunning())
    CancelXfrBtnClick();
}

// The link trigger is asked first; each exchange then knows its own handles.
void TChildFrm::ApdComPortTrigger(TriggerKind kind, quint16 handle) {
  if (kind == TriggerKind::Data && handle != 0 && handle == LinkTrigger) {
    LinkTriggerFired();
    return;
  }
  if (!Maintenance->handleTrigger(kind, handle))
    Camera->handleTrigger(kind, handle);
}

void TChildFrm::RemoveProtocolTriggers() {
  Maintenance->removeTriggers();
  Camera->Stop();
}

void TChildFrm::FreeTransferStream() { Maintenance->freeStream(); }

void TChildFrm::StartFirmwareUpgrade(const QString &path) {
  startMaintenance(MaintenanceKind::Firmware, "FWFILE", path);
}

void TChildFrm::StartConfigUpdate(const QString &path) {
  startMaintenance(MaintenanceKind::Configuration, "CFGFILE", path);
}

void TChildFrm::startMaintenance(MaintenanceKind kind, const char *key, const QString &path) {
  clearTransferNote();
  // Letter case counts, as it does for the file system.
  if (QFile::decodeName(Configuration.value(key)) != path) {
    Configuration.setValue(key, QFile::encodeName(path));
    Unsaved = true;
  }
  AdTerminal->clearAll();
  SetTerminalActive(false);
  // The strip stays hidden while the request is pending: a NAK then means the
  // command itself was refused.
  ShowProgress(MaintenanceExchange::titleFor(kind), false);
  try {
    Maintenance->start(kind, path, MaintenanceExchange::remoteFileName(kind, path, LoggerSN));
  } catch (const PortError &error) {
    SetTerminalActive(true);
    prompts().error(error.message());
  }
}

void TChildFrm::MaintenancePhaseChanged(MaintenanceExchange::Phase phase) {
  // The strip stays hidden until the logger accepts: the status line says
  // meanwhile that the program is waiting, not stuck.
  StatusPanel->setAwaitingReply(phase == MaintenanceExchange::Phase::RequestPending);
  if (phase == MaintenanceExchange::Phase::Sending) {
    StartProgress(OperationTitle, Maintenance->maximum());
  } else if (phase == MaintenanceExchange::Phase::FinalReplyPending) {
    // The logger's own output may be watched again while it digests the file.
    SetTerminalActive(true);
  }
}

void TChildFrm::MaintenanceFinished(MaintenanceExchange::Result result, const QString &message) {
  using Result = MaintenanceExchange::Result;
  switch (result) {
  case Result::Aborted: // CancelXfrBtnClick does the rest
    return;
  case Result::LinkLost: // the link's own handler switched the terminal off
    reportLinkLost();
    return;
  default:
    break;
  }
  if (result == Result::Succeeded || CameraPanel->isHidden())
    SetTerminalActive(true);
  if (message.isEmpty()) {
    EndProgress();
    return;
  }
  // Shown once the port's delivery is over; the strip goes when it is closed.
  if (result == Result::Succeeded)
    postMessage(this, message, [this] { EndProgress(); });
  else
    postWarning(this, message, [this] { EndProgress(); });
}

// The link's end must not pass for the end of the transfer: the red label
// keeps saying what was cut short after the box is closed.
void TChildFrm::reportLinkLost() {
  const QString failure = linkLostFailure(OperationTitle, ApdComPort->lossReason());
  ProgressPanel->hide();
  showLinkError(failure);
  postWarning(this, failure, [this] { updateCommands(); });
}

void TChildFrm::CancelXfrBtnClick() {
  if (scriptRunning()) {
    m_script->interrupt();
    return;
  }
  if (m_paced->running()) {
    m_paced->abort();
    return;
  }
  // Stops the pump, removes the triggers, drops the file and the unsent output.
  const qint64 owed = Maintenance->abort();
  // After that flush, so the cancel sequence is not dropped with the rest.
  yModemProtocol->CancelProtocol();
  // A send whose receiver may still answer gives the terminal back when its
  // finish comes (the strip stays until then).
  if (yModemProtocol->Ending())
    return;
  Camera->Stop();
  // Behind a camera panel the terminal takes the data but stays covered.
  if (CameraPanel->isHidden())
    AdTerminal->show();
  AdTerminal->setActive(true);
  EndProgress();
  // An open pass-through is closed in its own time.
  Camera->CloseLater();
  // The logger reads whatever comes next as the rest of the file; nothing we
  // could send tells it otherwise, so the user is told what it takes.
  if (owed > 0)
    showTransferNote(QStringLiteral("Transfer aborted: the logger may still be waiting for %1 "
                                    "bytes. Disconnect and connect again to reset it.")
                         .arg(owed));
}

void TChildFrm::showTransferNote(const QString &text) {
  showLinkError(text);
  TransferNote = text;
}

void TChildFrm::clearTransferNote() {
  if (!TransferNote.isEmpty() && ErrorLab->text() == TransferNote)
    ErrorLab->clear();
  TransferNote.clear();
}

} // namespace qrl
