#include "session/childfrm.h"

#include "comms/datapacket.h"
#include "comms/port.h"
#include "config/configuration.h"
#include "logger/loggerstate.h"
#include "logger/relaylink.h"
#include "session/reconnect.h"
#include "view/sound.h"

#include <QLabel>

// The session's side of the logger link: the relay link and what the logger
// says about itself. The rules themselves live in logger/, shared with qrl-fleet.

namespace qrl {

void TChildFrm::SendLinkCommand() {
  LinkTrigger = startRelayLink(*ApdComPort, Configuration.value("SN"), Configuration.value("USR"),
                               SessionPassword);
}

void TChildFrm::LinkTriggerFired() {
  ApdComPort->RemoveTrigger(LinkTrigger);
  LinkTrigger = 0;
  m_relayReply->stop();
  playWarningSound();
  setStatus(QStringLiteral(" [LINK ESTABLISHED to SN: %1]").arg(QString::fromLatin1(LoggerSN)));
  LinkEstablished = true;
  RunningMode = true;
  m_reconnect->linkUp();
  updateCommands();
}

void TChildFrm::ApdSNPacketStringPacket(const QByteArray &data) {
  LoggerSN = data;
  // The first serial number of a connection is the one that counts.
  ApdSNPacket->AutoEnable = LoggerSN.isEmpty();
  updateCommands();
}

void TChildFrm::ApdVersionPacketStringPacket(const QByteArray &data) {
  LoggerVersion = parseLoggerVersion(data);
  updateCommands();
}

// Whichever of the two texts came last decides the mode. No command depends on
// it until chosen, so no refresh is needed.
void TChildFrm::ApdConfigPacketStringPacket(const QByteArray &) { RunningMode = false; }
void TChildFrm::ApdRunningPacketStringPacket(const QByteArray &) { RunningMode = true; }

} // namespace qrl
