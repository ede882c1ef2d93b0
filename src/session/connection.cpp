// Opening and closing the session's link, and the link events.
#include "session/childfrm.h"

#include "comms/datapacket.h"
#include "comms/port.h"
#include "comms/tapidevice.h"
#include "dialogs/modal.h"
#include "dialogs/settingsdialog.h"
#include "platform/errors.h"
#include "session/sessionhost.h"
#include "terminal/terminalwidget.h"

#include <QLabel>

namespace qrl {
namespace {

QString latin1(const QByteArray &bytes) { return QString::fromLatin1(bytes); }

const char *parityName(int parity) {
  static const char *names[] = {",None", ",Odd", ",Even", ",Mark", ",Space"};
  return parity >= 0 && parity < 5 ? names[parity] : "";
}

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
  ApdComPort->TapiMode = false;
  ApdComPort->deviceLayer = DeviceLayer::dlWin32;
  ApdComPort->ComNumber = Configuration.intValue("COMPORT", 1);
  ApdComPort->Baud = Configuration.intValue("BAUDRATE", 9600);
  ApdComPort->DataBits = Configuration.intValue("DATABITS", 8);
  ApdComPort->StopBits = Configuration.intValue("STOPBITS", 1);
  StatusText = QStringLiteral("COM%1,%2,%3,%4")
                   .arg(ApdComPort->ComNumber)
                   .arg(ApdComPort->Baud)
                   .arg(ApdComPort->DataBits)
                   .arg(latin1(Configuration.value("STOPBITS")));

  const int parity = Configuration.intValue("PARITY", 0);
  ApdComPort->parity = parity >= 0 && parity < 5 ? Parity(parity) : Parity::pNone;
  StatusText += QLatin1String(parityName(parity));

  // Each connect starts from no flow control, so a changed setting takes effect.
  ApdComPort->swFlowOptions = SWFlowOptions::swfNone;
  ApdComPort->hwFlowOptions = hwfNone;
  ApdComPort->RS485Mode = false;
  switch (Configuration.intValue("FLOWCONTROL", 0)) {
  case 1:
    ApdComPort->swFlowOptions = SWFlowOptions::swfBoth;
    StatusText += QStringLiteral(",XON/XOFF");
    break;
  case 2:
    ApdComPort->hwFlowOptions |= hwfUseRTS | hwfRequireCTS;
    StatusText += QStringLiteral(",RTS/CTS");
    break;
  case 3:
    ApdComPort->RS485Mode = true;
    StatusText += QStringLiteral(",RS485-RTS");
    break;
  default:
    break;
  }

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
  ApdComPort->TapiMode = false;
  ApdComPort->deviceLayer = DeviceLayer::dlWinsock;
  try {
    ApdComPort->setWsAddress(latin1(Configuration.value("SERVER")));
    const QByteArray sn = Configuration.value("SN");
    const QString tcpPort = latin1(Configuration.value("TCPPORT"));
    if (sn.isEmpty()) {
      StatusText = QStringLiteral("%1:%2").arg(ApdComPort->wsAddress(), tcpPort);
    } else {
      ApdComPort->WsTelnet = false;
      StatusText =
          QStringLiteral("%1:%2, link to :%3").arg(ApdComPort->wsAddress(), tcpPort, latin1(sn));
    }
    ApdComPort->setWsPort(tcpPort);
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
