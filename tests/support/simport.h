#pragma once

#include "comms/port.h"

#include <QSignalSpy>
#include <QString>

#include <memory>

// A socket port opened on the simulator's loopback `tcpPort`; null when it did
// not connect within 10 s.
inline std::unique_ptr<qrl::TApdWinsockPort> openSimPort(quint16 tcpPort) {
  auto port = std::make_unique<qrl::TApdWinsockPort>();
  port->deviceLayer = qrl::DeviceLayer::dlWinsock;
  port->setWsAddress(QStringLiteral("127.0.0.1"));
  port->setWsPort(QString::number(tcpPort));
  QSignalSpy connected(port.get(), &qrl::TApdWinsockPort::OnWsConnect);
  port->Open(true);
  if (!connected.wait(10000))
    return nullptr;
  return port;
}
