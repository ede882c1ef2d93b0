// Opening and closing the session's link, and the link events.
#include "session/childfrm.h"

#include "comms/datapacket.h"
#include "comms/port.h"
#include "comms/tapidevice.h"
#include "dialogs/modal.h"
#include "dialogs/settingsdialog.h"
#include "platform/errors.h"
#include "session/linksetup.h"
#include "session/sessionhost.h"
#include "terminal/terminalwidget.h"

#include <QLabel>

namespace qrl {
namespace {

QString latin1(const QByteArray &bytes) { return QString::fromLatin1(bytes); }

} // namespace

bool TChildFrm::portOpen() const { return ApdComPort->isOpen(); }

void TChildFrm::FormCreate() {
  SetDisplayMode(dmText);
  Connect();
}

void TChildFrm::setStatus(const QString &suffix) { StatusLab->setText(StatusText + suffix); }

void TChildFrm::showLinkError(const QString &text) {
  ErrorLab->setStyleSheet(QStringLiteral("color: red;"));
  ErrorLab->setText(text);
}

void TChildFrm::showTerminal() {
  AdTerminal->setActive(true);
  AdTerminal->show();
}

void TChildFrm::Connect() {
  ErrorLab->clear();
  StatusText.clear();
  LastRxChar = 0;
  LoggerSN.clear();
  LinkEstablished = false;
  // A trigger left armed by the previous connection would fire for nothing.
  for (quint16 *handle : {&LinkTrigger, &AckTrigger, &NakTrigger, &TimerTrigger}) {
    if (*handle != 0)
      ApdComPort->RemoveTrigger(*handle);
    *handle = 0;
  }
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
  } catch (const UserError &error) {
    setStatus(QStringLiteral(" [NOT CONNECTED]"));
    showLinkError(error.message());
  }
}

void TChildFrm::connectModem() {
  ApdTapiDevice->SelectedDevice = latin1(Configuration.value("MODEM"));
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
    ApdComPort->Open(true);
    ApdSNPacket->AutoEnable = true;
    ApdSNPacket->setEnabled(true);
  } catch (const UserError &error) {
    setStatus(QStringLiteral(" [NOT CONNECTED]"));
    showLinkError(error.message());
  }
}

void TChildFrm::Disconnect() {
  AdTerminal->setActive(false);
  ProgressPanel->hide();
  CameraPanel->hide();
  if (ApdComPort->TapiMode) {
    ApdTapiDevice->CancelCall();
  } else {
    sendSubAndClose(*ApdComPort);
    setStatus(QStringLiteral(" [NOT CONNECTED]"));
  }
  LoggerSN.clear();
  LinkEstablished = false;
  LoggerVersion = 0;
  updateCommands();
}

// --- link events -------------------------------------------------------------

void TChildFrm::ApdComPortWsConnect() {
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
  updateCommands();
}

void TChildFrm::ApdComPortWsDisconnect() {
  AdTerminal->setActive(false);
  ProgressPanel->hide();
  setStatus(QStringLiteral(" [NOT CONNECTED]"));
  updateCommands();
}

// A serial device that went away (adapter pulled) ends the link like a close.
void TChildFrm::ApdComPortDeviceLost(const QString &message) {
  AdTerminal->setActive(false);
  ProgressPanel->hide();
  setStatus(QStringLiteral(" [NOT CONNECTED]"));
  showLinkError(message);
  updateCommands();
}

void TChildFrm::ApdTapiDeviceTapiPortOpen() {
  showTerminal();
  setStatus(QStringLiteral(" [CONNECTED]"));
  ErrorLab->clear();
  updateCommands();
}

void TChildFrm::ApdTapiDeviceTapiPortClose() {
  setStatus(QStringLiteral(" [NOT CONNECTED]"));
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
