#include "ymodem/protocol.h"

#include "comms/port.h"
#include "comms/porterror.h"
#include "platform/ticks.h"

namespace qrl {

TApdProtocol::TApdProtocol(TApdWinsockPort *port, QObject *parent) : QObject(parent), m_port(port) {
  m_wait.setSingleShot(true);
  m_echo.owner = this;
  m_echoEnd.setSingleShot(true);
  connect(&m_echoEnd, &QTimer::timeout, this, &TApdProtocol::stopEcho);
  m_port->attach(&m_requests);
  connect(&m_wait, &QTimer::timeout, this, &TApdProtocol::waitEnded);
  connect(&m_status, &QTimer::timeout, this, &TApdProtocol::OnProtocolStatus);
  connect(&m_engine, &YmodemEngine::waitRequested, this, [this](int count) {
    m_waitLength = ticks(std::max(count, 0));
    if (count > 0)
      m_wait.start(m_waitLength);
    else
      m_wait.stop();
  });
  // The receiver's own pace, not ours: a shortened tick does not shorten it.
  connect(&m_engine, &YmodemEngine::settleRequested, this, [this] {
    m_waitLength = {};
    m_wait.start(YmodemEngine::kSettle);
  });
  connect(&m_engine, &YmodemEngine::output, this, &TApdProtocol::write);
  connect(&m_engine, &YmodemEngine::protocolError, this, &TApdProtocol::OnProtocolError);
  connect(&m_engine, &YmodemEngine::protocolFinish, this, &TApdProtocol::finished);
  // Queued: the port may close inside one of our own writes, while the engine
  // is still at work on the bytes that prompted it.
  connect(
      m_port, &TApdWinsockPort::portClosed, this,
      [this] {
        if (m_port->isOpen())
          return;
        m_engine.linkLost();
        stopEcho(); // nobody left to answer
      },
      Qt::QueuedConnection);
}

TApdProtocol::~TApdProtocol() {
  blockSignals(true);
  CancelProtocol();
  m_port->detach(&m_requests);
  m_port->detach(&m_engine);
  stopEcho();
}

bool TApdProtocol::begin() {
  if (m_engine.inProgress())
    return false;
  stopEcho();
  if (!m_port->isOpen()) {
    m_engine.refuseStart(ecNotOpen);
    return false;
  }
  m_port->attach(&m_engine);
  m_status.start(ticks(kStatusIntervalTicks));
  return true;
}

void TApdProtocol::StartTransmit() {
  if (!begin())
    return;
  const bool receiverAsked = m_requests.asked();
  m_engine.startTransmit(FileMask);
  if (receiverAsked && m_engine.inProgress())
    m_engine.receive("C");
}

void TApdProtocol::RequestWatch::receive(QByteArrayView bytes) {
  if (bytes.isEmpty())
    return;
  const Clock::time_point now = Clock::now();
  // A 'C' ending a word ("ABC", a prompt) comes with or right after other bytes.
  const bool alone = bytes.size() == 1 && now - lastByte >= kQuietBefore;
  request = alone && bytes.front() == 'C' ? std::optional(now) : std::nullopt;
  lastByte = now;
}

bool TApdProtocol::RequestWatch::asked() const {
  return request && Clock::now() - *request < kStillValid && lastByte == *request;
}

void TApdProtocol::StartReceive() {
  if (begin())
    m_engine.startReceive(DestinationDirectory);
}

void TApdProtocol::CancelProtocol() {
  if (!m_engine.inProgress())
    return;
  if (m_port->isOpen())
    m_port->FlushOutBuffer();
  m_cancelling = true;
  // Set before the cancel: the engine may finish inside it.
  m_echoWanted = m_engine.blockInFlight() && m_port->isOpen();
  m_engine.cancel();
  m_cancelling = false;
}

void TApdProtocol::echoCancel(QByteArrayView bytes) {
  constexpr char ACK = 0x06, NAK = 0x15;
  // Only a receiver's reply on its own; text (a prompt, an echo) means the
  // peer is back at its command line.
  const bool reply = bytes.size() == 1 && (bytes[0] == ACK || bytes[0] == NAK || bytes[0] == 'C');
  if (reply) {
    m_cancelling = true;
    write(YmodemEngine::cancelSequence());
    m_cancelling = false;
  }
  stopEcho();
}

// The ending is over: the held finish goes out.
void TApdProtocol::stopEcho() {
  m_echoEnd.stop();
  m_port->detach(&m_echo);
  if (const std::optional<int> code = std::exchange(m_heldFinish, std::nullopt))
    emit OnProtocolFinish(*code);
}

void TApdProtocol::write(const QByteArray &bytes) {
  try {
    m_port->PutBlock(bytes.constData(), int(bytes.size()));
    // Straight to the device: the peer is waiting for exactly these bytes.
    m_port->ProcessCommunications();
  } catch (const PortError &) {
    // A cancel sequence that cannot go out is no news, nor is a full buffer
    // (the wait for the answer runs out and is counted); a closed port ends
    // the transfer, once the engine is out of the step that wrote.
    if (!m_cancelling && !m_port->isOpen())
      QMetaObject::invokeMethod(&m_engine, &YmodemEngine::linkLost, Qt::QueuedConnection);
  }
}

// The peer cannot answer bytes of ours that have not reached it: the wait
// goes on while they move. A line that held them for a whole wait loses them,
// so a repeat is not queued behind a copy that may still go out (two copies
// would be answered twice, and the second answer taken for the next block).
void TApdProtocol::waitEnded() {
  if (m_waitLength.count() > 0 && m_port->isOpen() && m_port->queuedBytes() > 0) {
    if (m_port->stalledFor() < m_waitLength) {
      m_wait.start(m_waitLength);
      return;
    }
    m_port->FlushOutBuffer();
  }
  m_engine.timeout();
}

void TApdProtocol::finished(int code) {
  m_port->detach(&m_engine);
  m_status.stop();
  m_wait.stop();
  // A line that holds the ending's bytes would hold the terminal's too.
  if (code != 0)
    m_port->FlushIfHeld();
  if (std::exchange(m_echoWanted, false) && m_port->isOpen()) {
    m_heldFinish = code;
    m_port->attach(&m_echo);
    m_echoEnd.start(ticks(kEndingTicks));
    return;
  }
  emit OnProtocolFinish(code);
}

} // namespace qrl
