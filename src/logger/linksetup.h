#pragma once

#include <QString>

class QObject;

namespace qrl {

class Configuration;
class TApdWinsockPort;
class TApdDataPacket;

// The widget-free half of opening a session's link, shared by the session
// window and the headless fleet tool so that both link a logger the same way.

// Serial line settings from the configuration; returns the link summary
// ("COM1,9600,8,1,None..."). Flow control starts from none at every call.
QString applySerialSettings(const Configuration &configuration, TApdWinsockPort &port);

// Socket address and port from the configuration (telnet handling off for a
// relay session); returns the link summary. Throws PortError on a bad address.
QString applySocketSettings(const Configuration &configuration, TApdWinsockPort &port);

// The SUB byte a logger expects before the line goes, sent at once. A link
// that can no longer take it (failed, or its buffer full) is closed all the
// same by the caller: otherwise it could never be ended.
void sendGoodbye(TApdWinsockPort &port);

// The data packets that read what a logger prints about itself: its serial
// number after "SN=" (left disabled: a socket connect enables it), its version
// between "Logger Version" and "Build", and the "[0]" and "Running" mode texts.
struct LoggerPackets {
  TApdDataPacket *sn;
  TApdDataPacket *version;
  TApdDataPacket *config;
  TApdDataPacket *running;
};
LoggerPackets createLoggerPackets(TApdWinsockPort *port, QObject *parent);

} // namespace qrl
