#pragma once

#include <QByteArrayList>
#include <QObject>
#include <QSerialPort>

// A Hayes modem on the far end of a pseudo-terminal pair: answers the init
// with OK and the dial command with a scripted result (or stays silent).
// After CONNECT it passes bytes as the remote logger would, and can hang up.
class FakeModem : public QObject {
  Q_OBJECT
public:
  explicit FakeModem(const QString &device, QObject *parent = nullptr)
      : QObject(parent), m_line(device) {
    connect(&m_line, &QSerialPort::readyRead, this, &FakeModem::onBytes);
  }

  bool open() { return m_line.open(QIODevice::ReadWrite); }
  void close() { m_line.close(); }

  QByteArray initReply = "OK";
  QByteArray dialReply = "CONNECT 33600"; // empty: say nothing

  QByteArrayList commands; // every AT command line received
  QByteArray data;         // bytes received while connected
  bool connected = false;
  int escapes = 0; // "+++" seen

  void send(const QByteArray &bytes) {
    m_line.write(bytes);
    m_line.flush();
  }
  void hangUpRemote() {
    connected = false;
    send("\r\nNO CARRIER\r\n");
  }

signals:
  void command(const QByteArray &line);

private:
  void onBytes() {
    const QByteArray bytes = m_line.readAll();
    if (connected) {
      data += bytes;
      if (data.endsWith("+++")) {
        ++escapes;
        connected = false; // back in command mode, as after the guard time
        data.chop(3);
      }
      return;
    }
    for (char c : bytes) {
      if (c == '+') {
        if (++m_plus == 3)
          ++escapes;
        continue;
      }
      m_plus = 0;
      if (c != '\r') {
        m_pending += c;
        continue;
      }
      const QByteArray line = m_pending.trimmed();
      m_pending.clear();
      if (line.isEmpty())
        continue;
      commands << line;
      emit command(line);
      if (line.startsWith("ATD")) {
        if (!dialReply.isEmpty())
          send("\r\n" + dialReply + "\r\n");
        connected = dialReply.startsWith("CONNECT");
      } else if (line.startsWith("AT") && !initReply.isEmpty()) {
        send("\r\n" + initReply + "\r\n");
      }
    }
  }

  QSerialPort m_line;
  QByteArray m_pending;
  int m_plus = 0;
};
