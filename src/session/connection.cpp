// Opening and closing the session's link, and the link events.
#include "session/childfrm.h"

#include "comms/datapacket.h"
#include "comms/port.h"
#include "comms/tapidevice.h"
#include "dialogs/modal.h"
#include "dialogs/settingsdialog.h"
#include "logger/linksetup.h"
#include "logger/relaylink.h"
#include "platform/comnames.h"
#include "platform/errors.h"
#include "platform/modems.h"
#include "session/reconnect.h"
#include "session/sessionhost.h"
#include "session/statusline.h"
#include "view/terminalwidget.h"
#include "ymodem/protocol.h"

#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>

namespace qrl {
namespace {

QString latin1(const QByteArray &bytes) { return QString::fromLatin1(bytes); }

} // namespace

bool TChildFrm::portOpen() const { return ApdComPort->isOpen(); }

bool TChildFrm::autoReconnect() const { return Configuration.intValue("RECONNECT", 0) != 0; }

void TChildFrm::SetAutoReconnect(bool on) {
  Configuration.setValue("RECONNECT", on ? QByteArray("1") : QByteArray());
  Unsaved = true;
  if (!on && m_reconnect->waiting()) {
    m_reconnect->stop();
    setStatus(QStringLiteral(" [NOT CONNECTED]"));
  }
  updateCommands();
}

void TChildFrm::FormCreate() {
  SetDisplayMode(dmText);
  Connect();
}

void TChildFrm::setStatus(const QString &suffix) { StatusPanel->setStatus(StatusText, suffix); }

void TChildFrm::showLinkError(const QString &text) {
  ErrorLab->setStyleSheet(QStringLiteral("color: red;"));
  ErrorLab->setText(text);
}

void TChildFrm::showTerminal() {
  AdTerminal->setActive(true);
  AdTerminal->show();
  // A link that comes up after its dialog has closed takes the keyboard the
  // dialog left on the session's frame, or nowhere, but not one the user put
  // elsewhere. The window's own focus counts: under some window managers the
  // window gets keys without Qt seeing it activated.
  QWidget *focus = window()->focusWidget();
  const auto *frame = qobject_cast<QMdiSubWindow *>(parentWidget());
  const bool activeSession =
      !frame || !frame->mdiArea() || frame->mdiArea()->activeSubWindow() == frame;
  if (focus == this || (focus && focus == parentWidget()) || (!focus && activeSession))
    AdTerminal->setFocus(Qt::OtherFocusReason);
}

void TChildFrm::Connect() {
  m_reconnect->stop();
  ErrorLab->clear();
  StatusText.clear();
  LastRxChar = 0;
  LoggerSN.clear();
  LinkEstablished = false;
  // A trigger left armed by the previous connection would fire for nothing.
  if (LinkTrigger != 0)
    ApdComPort->RemoveTrigger(LinkTrigger);
  LinkTrigger = 0;
  RemoveProtocolTriggers();
  // The state packets are armed again, so a banner cut off last time is read now.
  for (TApdDataPacket *p : {ApdVersionPacket, ApdConfigPacket, ApdRunningPacket})
    p->setEnabled(true);

  const QByteArray type = Configuration.value("TYPE");
  SessionPassword = Configuration.value("PSW");
  Configuration.setValue("PSW", {});

  if (type.compare("TCP", Qt::CaseInsensitive) == 0) {
    connectSocket();
  } else if (type.compare("TAPI", Qt::CaseInsensitive) == 0) {
    connectModem();
  } else {
    if (type.compare("COM", Qt::CaseInsensitive) != 0) {
      if (TCOMPropDlg(parentWidget(), Configuration).ShowModal() != mrOk) {
        closeWindow();
        return;
      }
      writeLastSession();
    }
    connectSerial();
  }
  writeLastSession();
}

void TChildFrm::connectSerial() {
  StatusText = applySerialSettings(Configuration, *ApdComPort);
  try {
    ApdComPort->Open(true);
    showTerminal();
    ApdComPort->PutChar('\r');
    setStatus(QStringLiteral(" [CONNECTED]"));
    ErrorLab->clear();
    RunningMode = true;
    m_reconnect->linkUp();
  } catch (const UserError &error) {
    setStatus(QStringLiteral(" [NOT CONNECTED]"));
    showLinkError(error.message());
  }
}

void TChildFrm::connectModem() {
  ApdTapiDevice->SelectedDevice = decodeModemName(Configuration.value("MODEM"));
  ApdComPort->TapiMode = true;
  StatusText = latin1(Configuration.value("PHONE"));
  try {
    setStatus(QStringLiteral(" [DIALING, Please wait...]"));
    ApdTapiDevice->Dial(StatusText);
  } catch (const UserError &error) {
    setStatus(QStringLiteral(" [NOT CONNECTED]"));
    showLinkError(error.message());
  }
}

void TChildFrm::connectSocket() {
  try {
    StatusText = applySocketSettings(Configuration, *ApdComPort);
    m_relayReply->listen();
    ApdComPort->Open(true);
    ApdSNPacket->AutoEnable = true;
    ApdSNPacket->setEnabled(true);
  } catch (const UserError &error) {
    setStatus(QStringLiteral(" [NOT CONNECTED]"));
    showLinkError(error.message());
  }
}

void TChildFrm::Disconnect() {
  m_reconnect->stop();
  AdTerminal->setActive(false);
  ProgressPanel->hide();
  CameraPanel->hide();
  if (ApdComPort->TapiMode) {
    ApdTapiDevice->CancelCall();
  } else {
    if (ApdComPort->isOpen()) // a session waiting to reconnect has nothing to close
      sendSubAndClose();
    setStatus(QStringLiteral(" [NOT CONNECTED]"));
  }
  LoggerSN.clear();
  LinkEstablished = false;
  LoggerVersion = 0;
  updateCommands();
}

// --- link events -------------------------------------------------------------

void TChildFrm::ApdComPortWsConnect() {
  // A relay session is up once the relay has joined it to the logger: a relay
  // that takes the socket and then refuses it must not reset the growing pause.
  if (Configuration.value("SN").isEmpty())
    m_reconnect->linkUp();
  ApdComPortWsAccept();
  SendLinkCommand();
}

void TChildFrm::ApdComPortWsAccept() {
  showTerminal();
  setStatus(QStringLiteral(" [CONNECTED]"));
  ErrorLab->clear();
  updateCommands();
}

void TChildFrm::ApdComPortWsError(int) {
  AdTerminal->setActive(false);
  setStatus(QStringLiteral(" [NOT CONNECTED]"));
  showLinkError(QStringLiteral("Failed to connect to TCP-server"));
  if (autoReconnect() && m_reconnect->armed()) {
    // A dead connection the port keeps open would stand in the way of the next try.
    if (ApdComPort->isOpen())
      ApdComPort->Open(false);
    m_reconnect->scheduleRetry();
  } else if (ApdComPort->isOpen() && transferRunning()) {
    // A transfer on the dead socket ends now, with the reason, not on a
    // time-out much later.
    ApdComPort->Open(false);
  }
  updateCommands();
}

void TChildFrm::ApdComPortWsDisconnect() {
  AdTerminal->setActive(false);
  ProgressPanel->hide();
  setStatus(QStringLiteral(" [NOT CONNECTED]"));
  // A relay that refused the link says why before it closes.
  const QString refusal = m_relayReply->lastLine();
  if (!LinkEstablished && !Configuration.value("SN").isEmpty() && !refusal.isEmpty())
    showLinkError(refusal);
  else if (ErrorLab->text().isEmpty() && !ApdComPort->lossReason().isEmpty())
    showLinkError(QStringLiteral("Link lost: %1").arg(ApdComPort->lossReason()));
  if (autoReconnect())
    m_reconnect->scheduleRetry();
  updateCommands();
}

// A serial device that went away (adapter pulled) ends the link like a close.
void TChildFrm::ApdComPortDeviceLost(const QString &message) {
  AdTerminal->setActive(false);
  ProgressPanel->hide();
  setStatus(QStringLiteral(" [NOT CONNECTED]"));
  showLinkError(message);
  const QString device = ComNameTable().device(ApdComPort->ComNumber);
  if (autoReconnect() && !device.isEmpty())
    m_reconnect->waitForDevice(ComNameTable::comName(ApdComPort->ComNumber), device);
  updateCommands();
}

void TChildFrm::ApdTapiDeviceTapiPortOpen() {
  showTerminal();
  setStatus(QStringLiteral(" [CONNECTED]"));
  ErrorLab->clear();
  updateCommands();
}

void TChildFrm::ApdTapiDeviceTapiPortClose() {
  // A call costs money: it is never placed again without the user.
  setStatus(autoReconnect() ? QStringLiteral(" [NOT CONNECTED, modem calls are not redialled]")
                            : QStringLiteral(" [NOT CONNECTED]"));
  updateCommands();
}

void TChildFrm::ApdTapiDeviceTapiFail() {
  AdTerminal->setActive(false);
  setStatus(QStringLiteral(" [NOT CONNECTED]"));
  showLinkError(TApdTapiDevice::FailureCodeMsg(ApdTapiDevice->CallFailureCode).trimmed());
  LinkEstablished = false;
  LoggerSN.clear();
  updateCommands();
}

} // namespace qrl
