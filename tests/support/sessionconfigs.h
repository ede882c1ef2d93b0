#pragma once

#include "config/configuration.h"

#include <QByteArray>

// Session configuration texts shared by the tests; they need no window.

// A direct TCP session to `port` on loopback.
inline QByteArray tcpConfig(quint16 port) {
  return "TYPE=TCP\r\nSERVER=127.0.0.1\r\nTCPPORT=" + QByteArray::number(port) + "\r\n";
}

// A relay session to the simulator of loggersim.h on `port`, logging in to
// logger 4711 as "op" with `password`.
inline QByteArray simRelayConfig(quint16 port, const QByteArray &password = "pw") {
  return tcpConfig(port) + "SN=4711\r\nUSR=op\r\nPSW=" + password + "\r\n";
}

inline qrl::Configuration configFromText(const QByteArray &text) {
  qrl::Configuration result;
  result.setText(text);
  return result;
}
