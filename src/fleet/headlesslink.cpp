/*
 * Runs one logger's connection over a port object and turns the port's events into state and
 * signals. A serial port is up as soon as open() returns, while a socket comes up later, in
 * socketConnected, which starts the relay link and keeps the trigger that onTrigger waits for.
 * Data packets fill in serial number, version and mode as the logger prints them, and receive
 * passes the raw bytes on.
 */
#include "fleet/headlesslink.h"

#include "comms/datapacket.h"
#include "comms/port.h"
#include "config/configuration.h"
#include "logger/linksetup.h"
#include "logger/loggerstate.h"
#include "logger/relaylink.h"
#include "platform/errors.h"

namespace qrl {

HeadlessLink::HeadlessLink(QObject *parent) : QObject(parent), m_port(new TApdWinsockPort(this)) {
  const LoggerPackets packets = createLoggerPackets(m_port, this);
  m_snPacket = packets.sn;
  connect(packets.sn, &TApdDataPacket::OnStringPacket, this, &HeadlessLink::onSerialNumber);
  connect(packets.version, &TApdDataPacket::OnStringPacket, this, &HeadlessLink::onVersion);
  connect(packets.config, &TApdDataPacket::OnStringPacket, this, [this] { onMode(false); });
  connect(packets.running, &TApdDataPacket::OnStringPacket, this, [this] { onMode(true); });

  connect(m_port, &TApdWinsockPort::OnWsConnect, this, &HeadlessLink::socketConnected);
  // The port names the reason, in the words the window uses too.
  connect(m_port, &TApdWinsockPort::OnWsError, this,
          [this] { emit linkLost(m_port->lossReason()); });
  connect(m_port, &TApdWinsockPort::OnWsDisconnect, this,
          [this] { emit linkLost(m_port->lossReason()); });
  connect(m_port, &TApdWinsockPort::OnDeviceLost, this, &HeadlessLink::linkLost);
  connect(m_port, &TApdWinsockPort::OnTrigger, this, &HeadlessLink::onTrigger);
  m_port->attach(this);
  m_lastByte.start();
}

HeadlessLink::~HeadlessLink() {
  // Signals and the byte sink are cut before the close, so that closing the port cannot call back
  // into an object being destroyed.
  m_port->disconnect(this);
  m_port->detach(this);
  close();
}

// Case does not matter in the type. A TCP session counts as a relay link only when it holds a
// serial number to ask for.
HeadlessLink::Kind HeadlessLink::kindOf(const Configuration &configuration) {
  const QByteArray type = configuration.value("TYPE");
  if (type.compare("TCP", Qt::CaseInsensitive) == 0)
    return configuration.value("SN").isEmpty() ? Kind::Socket : Kind::Relay;
  if (type.compare("COM", Qt::CaseInsensitive) == 0)
    return Kind::Serial;
  if (type.compare("TAPI", Qt::CaseInsensitive) == 0)
    throw UserError(QStringLiteral("modem sessions are not supported: dial them from the window"));
  throw UserError(QStringLiteral("the session has no link type: open it once in the window"));
}

void HeadlessLink::open(const Configuration &configuration, const QByteArray &password) {
  m_kind = kindOf(configuration);
  const QByteArray stored = configuration.value("PSW");
  m_password = stored.isEmpty() ? password : stored;
  m_snValue = configuration.value("SN");
  m_user = configuration.value("USR");

  if (m_kind == Kind::Serial) {
    StatusText = applySerialSettings(configuration, *m_port);
    m_port->Open(true);
    m_port->PutChar('\r');
    // A serial port has no connect event, so linkUp is emitted from inside open(): receivers must
    // be connected before the call.
    m_up = true;
    RunningMode = true;
    emit linkUp();
    return;
  }
  StatusText = applySocketSettings(configuration, *m_port);
  m_relayReply.listen();
  m_port->Open(true);
  m_snPacket->AutoEnable = true;
  m_snPacket->setEnabled(true);
}

void HeadlessLink::close() {
  m_up = false;
  if (!m_port->isOpen())
    return;
  // Has to come before Open(false), while the port can still send.
  sendGoodbye(*m_port);
  m_port->Open(false);
}

void HeadlessLink::socketConnected() {
  m_up = true;
  emit linkUp();
  try {
    m_linkTrigger = startRelayLink(*m_port, m_snValue, m_user, m_password);
  } catch (const UserError &error) {
    // A link command longer than the output buffer: nothing went out.
    emit linkLost(error.message());
  }
}

void HeadlessLink::onTrigger(TriggerKind kind, quint16 handle) {
  // m_linkTrigger is 0 while no relay answer is awaited, so a handle of 0 must not be taken for
  // it.
  if (kind != TriggerKind::Data || handle == 0 || handle != m_linkTrigger) {
    emit trigger(kind, handle);
    return;
  }
  m_port->RemoveTrigger(m_linkTrigger);
  m_linkTrigger = 0;
  LinkEstablished = true;
  RunningMode = true;
  emit stateChanged();
}

void HeadlessLink::onSerialNumber(const QByteArray &data) {
  // An empty number leaves the packet re-arming itself, so that a later one can still be read.
  LoggerSN = data;
  // The first serial number of a connection is the one that counts.
  m_snPacket->AutoEnable = LoggerSN.isEmpty();
  emit stateChanged();
}

void HeadlessLink::onVersion(const QByteArray &data) {
  LoggerVersion = parseLoggerVersion(data);
  m_versionRead = true;
  // A mode read before this version line no longer counts. The order mode, version leaves the flag
  // false; version, mode sets it in onMode.
  m_modeAfterVersion = false;
  emit stateChanged();
}

void HeadlessLink::onMode(bool running) {
  RunningMode = running;
  m_modeAfterVersion = m_versionRead;
  emit stateChanged();
}

void HeadlessLink::receive(QByteArrayView bytes) {
  m_lastByte.restart();
  // Once the link is established, the bytes are no longer the relay's answer and must not replace
  // its last line.
  if (m_kind == Kind::Relay && !LinkEstablished)
    m_relayReply.receive(bytes);
  emit bytesReceived(bytes.toByteArray());
}

QString HeadlessLink::relayReply() const { return m_relayReply.lastLine(); }

} // namespace qrl
