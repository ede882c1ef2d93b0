#pragma once

#include <QByteArrayList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <chrono>

// A small logger's console played by the test on a loopback socket. It takes
// each byte as it comes and echoes it; a CR ends the line, which it stores
// for `storePause` before it answers "OK" and takes its next byte. Meanwhile
// what arrives waits in an input buffer of `bufferBytes`, and what arrives
// beyond that is lost, as a UART's overrun loses it.
class EchoConsole : public QObject {
public:
  qsizetype bufferBytes = 64;
  std::chrono::milliseconds storePause{40};
  QByteArrayList stored; // the lines it took, in order
  QByteArray received;   // every byte that arrived, kept or not
  QByteArray line;       // what it has taken of the line it is in

  EchoConsole() {
    m_server.listen(QHostAddress::LocalHost);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
      m_peer = m_server.nextPendingConnection();
      connect(m_peer, &QTcpSocket::readyRead, this, &EchoConsole::arrived);
    });
    m_storing.setSingleShot(true);
    connect(&m_storing, &QTimer::timeout, this, [this] {
      m_peer->write("\r\nOK\r\n");
      take();
    });
  }
  quint16 port() const { return m_server.serverPort(); }
  bool connected() const { return m_peer != nullptr; }

private:
  // Taken at once while it is idle; kept, while there is room, while it stores.
  void arrived() {
    const QByteArray bytes = m_peer->readAll();
    received += bytes;
    for (const char byte : bytes) {
      if (!m_storing.isActive() && m_input.isEmpty())
        takeByte(byte);
      else if (m_input.size() < bufferBytes)
        m_input += byte;
    }
  }
  void take() {
    while (!m_storing.isActive() && !m_input.isEmpty()) {
      const char byte = m_input.front();
      m_input.remove(0, 1);
      takeByte(byte);
    }
  }
  void takeByte(char byte) {
    m_peer->write(&byte, 1);
    if (byte == '\r') {
      stored << std::exchange(line, {});
      m_storing.start(storePause);
    } else if (byte != '\n') {
      line += byte;
    }
  }

  QTcpServer m_server;
  QTcpSocket *m_peer = nullptr;
  QByteArray m_input;
  QTimer m_storing;
};
