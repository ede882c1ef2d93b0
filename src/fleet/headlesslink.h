#pragma once

#include "comms/bytesink.h"
#include "comms/triggers.h"
#include "logger/relaylink.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

namespace qrl {

class Configuration;
class TApdWinsockPort;
class TApdDataPacket;

// One logger's link without a window: opened the way a session's Connect opens
// it (the carriage return after a serial open; on a socket the relay link
// command and the wait for LINK_ESTABLISHED) and reading the logger's serial
// number, version and mode the way a session reads them.
class HeadlessLink : public QObject, private ByteSink {
  Q_OBJECT
public:
  enum class Kind { None, Serial, Socket, Relay };

  explicit HeadlessLink(QObject *parent = nullptr);
  ~HeadlessLink() override;

  // The link kind a configuration asks for. Throws UserError for a modem or a
  // missing link type: there is no one to answer a dial-up or settings dialog.
  static Kind kindOf(const Configuration &configuration);

  // Opens the link. A "PSW" line in the configuration wins over `password`,
  // as it does in the window. Throws UserError when the open fails.
  void open(const Configuration &configuration, const QByteArray &password);
  // The SUB byte, then the close; nothing when already closed.
  void close();

  TApdWinsockPort *port() const { return m_port; }
  Kind kind() const { return m_kind; }
  bool isUp() const { return m_up; }
  // The window's status summary of the link ("127.0.0.1:4000, link to :4711").
  QString StatusText;

  // The logger as the window keeps it.
  QByteArray LoggerSN;
  bool LinkEstablished = false;
  double LoggerVersion = 0;
  bool RunningMode = false;
  // A version line was read (its value may still be 0).
  bool versionRead() const { return m_versionRead; }
  // "[0]" or "Running" came after the version line.
  bool modeAfterVersion() const { return m_modeAfterVersion; }
  // The relay's last line before the link was established (its refusal, say).
  QString relayReply() const;
  // Milliseconds since the last byte from the logger.
  qint64 quietMs() const { return m_lastByte.elapsed(); }

signals:
  // The serial port opened or the socket connected.
  void linkUp();
  // The serial number, version, mode or relay link changed.
  void stateChanged();
  // Any byte from the logger.
  void bytesReceived(const QByteArray &bytes);
  // The link failed or the other side closed it; `reason` says which.
  void linkLost(const QString &reason);
  // Trigger events that are not the relay link's, for the maintenance exchange.
  void trigger(qrl::TriggerKind kind, quint16 handle);

private:
  void receive(QByteArrayView bytes) override;
  void socketConnected();
  void onTrigger(TriggerKind kind, quint16 handle);
  void onVersion(const QByteArray &data);
  void onMode(bool running);
  void onSerialNumber(const QByteArray &data);

  TApdWinsockPort *m_port;
  TApdDataPacket *m_snPacket;
  Kind m_kind = Kind::None;
  QByteArray m_snValue, m_user, m_password;
  quint16 m_linkTrigger = 0;
  bool m_up = false;
  bool m_versionRead = false;
  bool m_modeAfterVersion = false;
  QElapsedTimer m_lastByte;
  RelayReply m_relayReply;
};

} // namespace qrl
