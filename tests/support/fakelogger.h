#pragma once

#include "comms/port.h"

#include <QDeadlineTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

// The logger's framed answers to a maintenance or camera request.
inline const QByteArray kAck("\x01\x06\x04", 3);
inline const QByteArray kNak("\x01\x15\x04", 3);

// A logger played by the test on a loopback socket: it records what arrives
// and answers exactly what the test writes, when the test writes it.
class FakeLogger {
public:
  QTcpServer server;
  QTcpSocket *peer = nullptr;
  QByteArray received;

  FakeLogger() { server.listen(QHostAddress::LocalHost); }
  ~FakeLogger() { delete peer; }

  quint16 port() const { return server.serverPort(); }

  // Connections taken from now on back up within tens of kilobytes when the
  // test stops reading, as a serial line behind a relay does, not after the
  // megabytes loopback allows: a small receive buffer, and the segment size
  // the sender sizes its own buffer from.
  void backUpEarly() {
    const int receiveBuffer = 4096;
    const int segment = 1460;
    const auto fd = int(server.socketDescriptor());
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    ::setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
  }

  // Opens `port` as a client of this logger and takes the connection.
  bool connect(qrl::TApdWinsockPort &port) {
    port.deviceLayer = qrl::DeviceLayer::dlWinsock;
    port.setWsAddress(QStringLiteral("127.0.0.1"));
    port.setWsPort(QString::number(server.serverPort()));
    QSignalSpy connected(&port, &qrl::TApdWinsockPort::OnWsConnect);
    port.Open(true);
    return connected.wait(5000) && accept();
  }

  // Takes the next incoming connection (a session that connects by itself).
  bool accept() {
    if (!server.hasPendingConnections() && !server.waitForNewConnection(5000))
      return false;
    delete peer;
    peer = server.nextPendingConnection();
    received.clear();
    return peer != nullptr;
  }

  // Waits until at least `count` bytes have arrived in all.
  bool waitFor(qsizetype count, int ms = 10000) {
    QDeadlineTimer deadline(ms);
    while (received.size() < count && !deadline.hasExpired()) {
      if (peer->bytesAvailable() == 0)
        QTest::qWait(2);
      received += peer->readAll();
    }
    return received.size() >= count;
  }

  // Whatever arrives within `ms`, without waiting for an amount.
  void drain(int ms) {
    QTest::qWait(ms);
    received += peer->readAll();
  }

  void write(const QByteArray &bytes) {
    peer->write(bytes);
    peer->flush();
  }

  void hangUp() {
    peer->disconnectFromHost();
    if (peer->state() != QAbstractSocket::UnconnectedState)
      peer->waitForDisconnected(2000);
  }
};
