/*
 * Runs the parts of a YMODEM transfer that both directions share: reset, byte and timeout
 * dispatch, failure, cancel and closing. Received bytes and expired waits go to the sending or
 * receiving handlers by m_sending. Failures pass through fail() into end(), which closes the file
 * and goes idle before announcing the finish.
 */
#include "ymodem/ymodemengine.h"

#include "platform/ticks.h"
#include "ymodem/endreasons.h"
#include "ymodem/ymodemwire.h"

#include <QFile>
#include <QPointer>

#include <array>
#include <unistd.h>

namespace qrl {

using namespace ymodemwire;

namespace {

constexpr std::array<quint16, 256> makeCrcTable() {
  std::array<quint16, 256> table{};
  for (int i = 0; i < 256; ++i) {
    quint16 crc = quint16(i << 8);
    // For i = 1, seven shifts bring 0x0100 to 0x8000; the eighth pushes that bit out and leaves
    // 0x1021 as the entry.
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x8000) ? quint16((crc << 1) ^ 0x1021) : quint16(crc << 1);
    table[i] = crc;
  }
  return table;
}
constexpr std::array<quint16, 256> kCrcTable = makeCrcTable();

} // namespace

quint16 ymodemCrc(const char *data, int size) {
  quint16 crc = 0;
  for (int i = 0; i < size; ++i)
    crc = quint16((crc << 8) ^ kCrcTable[((crc >> 8) ^ uchar(data[i])) & 0xFF]);
  return crc;
}

YmodemEngine::YmodemEngine(QObject *parent) : QObject(parent) {
  m_frame.reserve(kLongBlock + kFrameOverhead);
  m_sent.reserve(kLongBlock + kFrameOverhead);
  m_next.reserve(kLongBlock + kFrameOverhead);
}

// A receive cut off here loses its partial file; no finish is signalled.
YmodemEngine::~YmodemEngine() { closeFile(m_sending || m_phase == Phase::Idle); }

void YmodemEngine::begin(Phase phase, int waitTicks) {
  m_phase = phase;
  m_failing = 0;
  m_tries = 0;
  m_errors = 0;
  m_lastWasCan = false;
  m_fileLength = 0;
  m_lengthKnown = false;
  m_transferred = 0;
  m_frame.clear();
  m_frameSize = 0;
  m_eotSeen = false;
  m_purging = false;
  m_lineClean = true;
  m_beyondLength = false;
  m_dropRest = false;
  m_settling = false;
  m_next.resize(0);
  m_nextError = 0;
  m_readError = 0;
  m_fileBuffer.resize(0);
  m_fileAt = 0;
  wait(waitTicks);
}

void YmodemEngine::wait(int ticks) { emit waitRequested(ticks); }

void YmodemEngine::send(const QByteArray &bytes) { emit output(bytes); }

void YmodemEngine::sendByte(char byte) { send(QByteArray(1, byte)); }

// Enters a non-idle phase first, since fail() ignores an idle engine.
void YmodemEngine::refuseStart(int code) {
  if (inProgress())
    return;
  m_sending = false;
  m_path.clear();
  begin(Phase::TxStartC, 0);
  fail(code);
}

// m_failing blocks a second failure raised from a protocolError handler and tells cancel() to
// leave the ending to this call. The handler may also delete the engine, hence the guarded
// pointer.
void YmodemEngine::fail(int code) {
  if (!inProgress() || m_failing)
    return;
  m_failing = code;
  QPointer<YmodemEngine> self(this);
  emit protocolError(code);
  if (self)
    end(code);
}

QByteArray YmodemEngine::cancelSequence() { return QByteArray(2, CAN) + QByteArray(2, '\b'); }

void YmodemEngine::cancel() {
  if (!inProgress())
    return;
  send(cancelSequence());
  if (!m_failing)
    end(ecCancelRequested);
}

void YmodemEngine::linkLost() { fail(ecAbortNoCarrier); }

// The signal comes last, with the engine already idle, so a handler can start another transfer or
// delete the engine.
void YmodemEngine::end(int code) {
  if (!inProgress())
    return;
  closeFile(code == ecOK || m_sending);
  m_phase = Phase::Idle;
  m_failing = 0;
  wait(0);
  emit protocolFinish(code);
}

void YmodemEngine::closeFile(bool keep) {
  if (m_fd < 0)
    return;
  ::close(m_fd);
  m_fd = -1;
  // A file broken off half way is not kept; the old one stays as it was.
  if (!keep && !m_sending)
    QFile::remove(m_partPath);
}

void YmodemEngine::receive(QByteArrayView bytes) {
  m_dropRest = false;
  QPointer<YmodemEngine> self(this);
  for (char byte : bytes) {
    // Handling one byte can end the transfer, delete the engine or ask for the rest of this chunk
    // to be dropped, so each is checked again before the next byte.
    if (!self || !inProgress() || m_dropRest)
      return;
    if (m_sending)
      txReply(byte);
    else
      rxByte(byte);
  }
  // A block on a slow line takes longer than a wait: the wait runs between
  // bytes, so only a line gone quiet ends it. A line that keeps talking after
  // a damaged block is answered all the same once a handshake wait has passed.
  if (!self || !inProgress() || m_sending)
    return;
  // Once 91 ticks have passed since the purge began, new bytes no longer restart the wait, so the
  // pending one can run out.
  if (m_purging) {
    if (std::chrono::steady_clock::now() - m_purgeSince < ticks(kHandshakeWaitTicks))
      wait(kQuietTicks);
  } else if (m_frameSize > 0) {
    wait(kHandshakeWaitTicks);
  }
}

void YmodemEngine::timeout() {
  if (!inProgress())
    return;
  if (m_sending)
    txTimeout();
  else
    rxTimeout();
}

} // namespace qrl
