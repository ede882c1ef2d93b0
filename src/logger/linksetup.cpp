/*
 * Turns a session's configuration into port settings, and builds the packets that watch what the
 * logger prints. A caller applies either the serial or the socket settings to its port, and the
 * text it gets back names the link for the user. Nothing here opens or closes the port: the
 * settings go in before the open, and the goodbye goes out before the caller's close.
 */
#include "logger/linksetup.h"

#include "comms/datapacket.h"
#include "comms/port.h"
#include "config/configuration.h"
#include "platform/errors.h"

#include <algorithm>

namespace qrl {
namespace {

QString latin1(const QByteArray &bytes) { return QString::fromLatin1(bytes); }

// An index outside 0 to 4 gives an empty text, so the summary then names no parity. PARITY=7 ends
// as "COM1,9600,8,1" while the port itself gets pNone.
const char *parityName(int parity) {
  static const char *names[] = {",None", ",Odd", ",Even", ",Mark", ",Space"};
  return parity >= 0 && parity < 5 ? names[parity] : "";
}

} // namespace

QString applySerialSettings(const Configuration &configuration, TApdWinsockPort &port) {
  port.TapiMode = false;
  port.deviceLayer = DeviceLayer::dlWin32;
  port.ComNumber = configuration.intValue("COMPORT", 1);
  port.Baud = configuration.intValue("BAUDRATE", 9600);
  port.DataBits = configuration.intValue("DATABITS", 8);
  port.StopBits = configuration.intValue("STOPBITS", 1);
  QString summary = QStringLiteral("COM%1,%2,%3,%4")
                        .arg(port.ComNumber)
                        .arg(port.Baud)
                        .arg(port.DataBits)
                        .arg(latin1(configuration.value("STOPBITS")));

  // The range is checked before the cast, so Parity never holds a value outside its five names.
  const int parity = configuration.intValue("PARITY", 0);
  port.parity = parity >= 0 && parity < 5 ? Parity(parity) : Parity::pNone;
  summary += QLatin1String(parityName(parity));

  // Each connect starts from no flow control, so a changed setting takes effect.
  port.swFlowOptions = SWFlowOptions::swfNone;
  port.hwFlowOptions = hwfNone;
  port.RS485Mode = false;
  // Values other than 1 to 3 keep the "none" set above and add nothing to the summary.
  switch (configuration.intValue("FLOWCONTROL", 0)) {
  case 1:
    port.swFlowOptions = SWFlowOptions::swfBoth;
    summary += QStringLiteral(",XON/XOFF");
    break;
  case 2:
    port.hwFlowOptions |= hwfUseRTS | hwfRequireCTS;
    summary += QStringLiteral(",RTS/CTS");
    break;
  case 3:
    port.RS485Mode = true;
    summary += QStringLiteral(",RS485-RTS");
    break;
  default:
    break;
  }
  return summary;
}

QString applySocketSettings(const Configuration &configuration, TApdWinsockPort &port) {
  port.TapiMode = false;
  port.deviceLayer = DeviceLayer::dlWinsock;
  port.setWsAddress(latin1(configuration.value("SERVER")));
  const QByteArray sn = configuration.value("SN");
  const QString tcpPort = latin1(configuration.value("TCPPORT"));
  QString summary;
  if (sn.isEmpty()) {
    summary = QStringLiteral("%1:%2").arg(port.wsAddress(), tcpPort);
  } else {
    port.WsTelnet = false;
    summary = QStringLiteral("%1:%2, link to :%3").arg(port.wsAddress(), tcpPort, latin1(sn));
  }
  port.setWsPort(tcpPort);
  // A negative KEEPALIVE becomes 0 and one above the maximum becomes the maximum, so -5 is stored
  // as 0.
  port.KeepAlive =
      std::clamp(configuration.intValue("KEEPALIVE", TApdWinsockPort::kKeepAliveDefault), 0,
                 TApdWinsockPort::kKeepAliveMax);
  return summary;
}

// PutChar alone may leave the byte in the output buffer; ProcessCommunications pushes it out
// before the caller closes. A UserError ends here so that the close still follows.
void sendGoodbye(TApdWinsockPort &port) {
  try {
    port.PutChar(0x1A);
    port.ProcessCommunications();
  } catch (const UserError &) {
  }
}

LoggerPackets createLoggerPackets(TApdWinsockPort *port, QObject *parent) {
  auto packet = [port, parent](const char *start, const char *end, int endCond, bool include) {
    auto *p = new TApdDataPacket(port, parent);
    p->StartString = start;
    p->EndString = end;
    p->EndCond = endCond;
    p->IncludeStrings = include;
    p->IgnoreCase = true;
    p->AutoEnable = true;
    p->Passive = true; // they note the logger's state
    return p;
  };
  // The order must match the fields of LoggerPackets, since the braces fill them by position.
  LoggerPackets packets{
      packet("SN=", "\r", ecString, false), packet("Logger Version", "Build", ecString, false),
      packet("[0]", "Build", ecNone, true), packet("Running", "Build", ecNone, true)};
  packets.version->setEnabled(true);
  packets.config->setEnabled(true);
  packets.running->setEnabled(true);
  return packets;
}

} // namespace qrl
