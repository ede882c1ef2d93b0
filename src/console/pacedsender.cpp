/*
 * Sends a text piece by piece as a state machine driven by one step timer. A piece is handed over
 * while Sending; if a delay or prompt is due, Draining polls until the port is empty, and Prompt
 * then waits for receive to find the answer. From there goOnAfter sets the earliest time for the
 * next piece and returns to Sending. Each way a send ends goes through finish, which makes the
 * object idle before it emits. The pacing settings are also read from and written to the session
 * here.
 */
#include "console/pacedsender.h"

#include "platform/errors.h"

#include <algorithm>

namespace qrl {

namespace {
using std::chrono::milliseconds;

// A missing or non-numeric value gives the fallback, and a number out of range is pulled to the
// nearer limit: PACECHAR=99999 becomes 1000 ms.
milliseconds clampedMs(const Configuration &c, const QByteArray &key, milliseconds fallback,
                       milliseconds low, milliseconds high) {
  return std::clamp(milliseconds(c.intValue(key, int(fallback.count()))), low, high);
}

// The default is stored as an empty value, which makes setValue delete the key.
void storeMs(Configuration &c, const QByteArray &key, milliseconds value, milliseconds fallback) {
  c.setValue(key, value == fallback ? QByteArray() : QByteArray::number(qint64(value.count())));
}
} // namespace

Pacing Pacing::fromConfiguration(const Configuration &c) {
  const Pacing defaults;
  Pacing p;
  p.charDelay = clampedMs(c, "PACECHAR", defaults.charDelay, milliseconds(0), kMaxCharDelay);
  p.lineDelay = clampedMs(c, "PACELINE", defaults.lineDelay, milliseconds(0), kMaxLineDelay);
  p.waitFor = c.value("PACEWAIT");
  p.waitTimeout =
      clampedMs(c, "PACETIMEOUT", defaults.waitTimeout, kMinWaitTimeout, kMaxWaitTimeout);
  p.lineEndsAsCr = c.intValue("PACECR", 0) != 0;
  return p;
}

void Pacing::store(Configuration &c) const {
  const Pacing defaults;
  storeMs(c, "PACECHAR", charDelay, defaults.charDelay);
  storeMs(c, "PACELINE", lineDelay, defaults.lineDelay);
  c.setValue("PACEWAIT", waitFor);
  storeMs(c, "PACETIMEOUT", waitTimeout, defaults.waitTimeout);
  c.setValue("PACECR", lineEndsAsCr ? QByteArray("1") : QByteArray());
}

PacedSender::PacedSender(SendFunction send, QueuedFunction queued, DropFunction drop,
                         QObject *parent)
    : QObject(parent), m_send(std::move(send)), m_queued(std::move(queued)),
      m_drop(std::move(drop)) {
  m_step.setSingleShot(true);
  m_step.setTimerType(Qt::PreciseTimer);
  connect(&m_step, &QTimer::timeout, this, &PacedSender::step);
  m_promptTimeout.setSingleShot(true);
  m_promptTimeout.setTimerType(Qt::PreciseTimer);
  connect(&m_promptTimeout, &QTimer::timeout, this, &PacedSender::promptMissed);
  m_clock.start();
}

QByteArray PacedSender::prepared(const QByteArray &text, const Pacing &pacing) {
  if (!pacing.lineEndsAsCr)
    return text;
  QByteArray out = text;
  // CR LF must go first; replacing LF first would turn it into two CRs, an extra empty line.
  out.replace("\r\n", "\r");
  out.replace('\n', '\r');
  return out;
}

void PacedSender::start(const QByteArray &text, const Pacing &pacing) {
  m_pacing = pacing;
  m_text = prepared(text, pacing);
  m_position = 0;
  m_linesSent = 0;
  m_lineStart = 0;
  m_echoed = 0;
  m_stoppedInLine = false;
  m_phase = Phase::Sending;
  m_nextAtNs = 0;
  // The first piece leaves from the event loop, after start has returned to its caller.
  m_step.start(0);
}

// In "a", CR, LF, "b" the end is at index 2, not 1, so a pause never falls between CR and LF. A CR
// as the text's last byte counts as an end.
bool PacedSender::lineEndAt(qsizetype i) const {
  const char byte = m_text.at(i);
  return byte == '\n' || (byte == '\r' && (i + 1 >= m_text.size() || m_text.at(i + 1) != '\n'));
}

// One byte with a character delay; else what the port has room for, up to the
// first line end when something is to happen after it.
qsizetype PacedSender::pieceLength() const {
  // With 1000 bytes still waiting, the next piece is at most 24.
  const qint64 room = kAheadBytes - m_queued();
  if (room <= 0)
    return 0;
  if (m_pacing.charDelay.count() > 0)
    return 1;
  const qsizetype end = std::min<qsizetype>(m_text.size(), m_position + room);
  if (m_pacing.lineDelay.count() == 0 && m_pacing.waitFor.isEmpty())
    return end - m_position;
  // The piece stops just after a line end so that the line's delay or prompt comes before any byte
  // of the next line.
  for (qsizetype i = m_position; i < end; ++i)
    if (lineEndAt(i))
      return i + 1 - m_position;
  return end - m_position;
}

void PacedSender::step() {
  if (m_phase == Phase::Sending)
    sendPiece();
  else if (m_phase == Phase::Draining)
    drainCheck();
}

void PacedSender::sendPiece() {
  // A timer may fire a little early; the pause is never cut short.
  const qint64 earlyNs = m_nextAtNs - m_clock.nsecsElapsed();
  if (earlyNs > 0) {
    // Rounded up to whole milliseconds: 1.2 ms left waits 2. Rounding down could restart the timer
    // at 0 and spin until the time came.
    m_step.start(int((earlyNs + 999999) / 1000000));
    return;
  }
  const qsizetype length = pieceLength();
  if (length == 0) {
    m_step.start(kRoomPoll);
    return;
  }
  // m_position still marks the start of this piece here. At a new line the echo match starts over,
  // so late echo of the line before is no longer recognised.
  if (m_position == 0 || lineEndAt(m_position - 1)) {
    m_lineStart = m_position;
    m_echoed = 0;
  }
  try {
    m_send(m_text.mid(m_position, length));
  } catch (const UserError &error) {
    finish(Result::SendFailed, error.message());
    return;
  }
  // Moved only after the send succeeded, so a refused piece is not counted as sent.
  m_position += length;
  emit progressed(m_position);
  if (m_phase != Phase::Sending) // a handler of the progress ended the send
    return;
  const bool lineEnd = lineEndAt(m_position - 1);
  if (lineEnd)
    ++m_linesSent;
  m_promptAfterDrain = lineEnd && !m_pacing.waitFor.isEmpty();
  // Both delays add up: 5 ms per character and 200 per line give 205 ms after a line end and 5
  // after other bytes.
  m_pauseAfterDrain = m_pacing.charDelay + (lineEnd ? m_pacing.lineDelay : milliseconds(0));
  if (m_promptAfterDrain || m_pauseAfterDrain.count() > 0) {
    m_phase = Phase::Draining;
    // No real queue length is -1, so the first look at a waiting queue always starts the stall
    // clock. The direct call lets an already empty port go on without a poll.
    m_queueSeen = -1;
    drainCheck();
    return;
  }
  if (m_position >= m_text.size())
    finish(Result::Done);
  else
    m_step.start(0);
}

// Waits until the port has sent all it was handed; a prompt's wait gives up
// when the line takes nothing for the whole of it.
void PacedSender::drainCheck() {
  const qint64 waiting = m_queued();
  if (waiting <= 0) {
    drained();
    return;
  }
  const qint64 now = m_clock.nsecsElapsed();
  // Any change in the queue restarts the clock, so a slow line that keeps moving does not time
  // out. Without a prompt to wait for, a held line is waited on without limit.
  if (waiting != m_queueSeen) {
    m_queueSeen = waiting;
    m_queueMovedNs = now;
  } else if (m_promptAfterDrain &&
             now - m_queueMovedNs >= std::chrono::nanoseconds(m_pacing.waitTimeout).count()) {
    lineHeld();
    return;
  }
  m_step.start(kDrainPoll);
}

void PacedSender::drained() {
  // receive can also get here, while the next poll is still pending.
  m_step.stop();
  if (m_promptAfterDrain) {
    m_phase = Phase::Prompt;
    m_reply.clear();
    m_promptTimeout.start(m_pacing.waitTimeout);
    return;
  }
  if (m_position >= m_text.size()) {
    finish(Result::Done);
    return;
  }
  goOnAfter(m_pauseAfterDrain);
}

// The deadline is what counts; the timer only wakes sendPiece, which checks it again.
void PacedSender::goOnAfter(milliseconds pause) {
  m_nextAtNs = m_clock.nsecsElapsed() + std::chrono::nanoseconds(pause).count();
  m_phase = Phase::Sending;
  m_step.start(pause);
}

// The next byte of the line going out, when it was handed already.
bool PacedSender::isEcho(char byte) {
  // Only the next expected byte can match, and a mismatch leaves the place unchanged. Once all
  // bytes handed over have come back, nothing more counts as echo: after "BROKER" and its CR are
  // echoed, a following "OK" is an answer.
  const qsizetype at = m_lineStart + m_echoed;
  if (at >= m_position || m_text.at(at) != byte)
    return false;
  ++m_echoed;
  return true;
}

void PacedSender::receive(QByteArrayView bytes) {
  if (m_phase == Phase::Idle)
    return;
  // An answer can come before the next look at the port: if it is empty,
  // the line has left and what follows may be the answer.
  if (m_phase == Phase::Draining && m_promptAfterDrain && m_queued() <= 0)
    drained();
  for (const char byte : bytes) {
    // isEcho must come first: echo that arrives while still sending or draining has to advance the
    // match too, though only Prompt collects a reply.
    if (isEcho(byte) || m_phase != Phase::Prompt)
      continue;
    m_reply.append(byte);
    // Checked after each byte, so the prompt is found with any text before it. If it is not
    // complete, all but one byte of its length is kept: for "OK>" the last two bytes, enough to
    // join with a ">" in the next delivery.
    if (m_reply.endsWith(m_pacing.waitFor)) {
      replyArrived();
      return;
    }
  }
  // Only a prompt split across deliveries needs what came before.
  if (m_phase == Phase::Prompt)
    m_reply = m_reply.right(m_pacing.waitFor.size() - 1);
}

void PacedSender::replyArrived() {
  m_promptTimeout.stop();
  m_reply.clear();
  if (m_position >= m_text.size()) {
    finish(Result::Done);
    return;
  }
  goOnAfter(m_pauseAfterDrain);
}

int PacedSender::lineCount(qsizetype before) const {
  int lines = 0;
  for (qsizetype i = 0; i < before; ++i)
    lines += lineEndAt(i) ? 1 : 0;
  return lines;
}

// Where a send that stopped after `leftBytes` had left stands, in lines.
QString PacedSender::stopDescription(qsizetype leftBytes) const {
  const int done = lineCount(leftBytes);
  // A last line without a line end counts as well: "a", LF, "b" has two lines.
  const int all = lineCount(m_text.size()) + (lineEndAt(m_text.size() - 1) ? 0 : 1);
  if (leftBytes == 0)
    return QStringLiteral("The send stopped before line 1 of %1: nothing of it was sent.").arg(all);
  if (lineEndAt(leftBytes - 1))
    return QStringLiteral("The send stopped after line %1 of %2.").arg(done).arg(all);
  qsizetype lineStart = leftBytes;
  while (lineStart > 0 && !lineEndAt(lineStart - 1))
    --lineStart;
  qsizetype lineEnd = leftBytes;
  while (lineEnd < m_text.size() && !lineEndAt(lineEnd))
    ++lineEnd;
  const qsizetype lineBytes = std::min(lineEnd + 1, m_text.size()) - lineStart;
  return QStringLiteral("The send stopped in line %1 of %2, which was cut after %3 of its %4 "
                        "bytes: the logger may hold that part of the line.")
      .arg(done + 1)
      .arg(all)
      .arg(leftBytes - lineStart)
      .arg(lineBytes);
}

void PacedSender::promptMissed() {
  if (m_phase != Phase::Prompt)
    return;
  finish(Result::PromptMissed,
         QStringLiteral("The logger did not answer \"%1\" within %2 ms after line %3; the send "
                        "stopped after %4 of %5 bytes.")
             .arg(QString::fromLatin1(m_pacing.waitFor))
             .arg(m_pacing.waitTimeout.count())
             .arg(m_linesSent)
             .arg(m_position)
             .arg(m_text.size()));
}

// The line stays whole in the port and goes when the line moves again.
void PacedSender::lineHeld() {
  finish(Result::PromptMissed,
         QStringLiteral("The line took nothing for %1 ms, so line %2 has not reached the logger "
                        "and it cannot have answered \"%3\"; the send stopped there, with %4 "
                        "bytes still waiting to leave.")
             .arg(m_pacing.waitTimeout.count())
             .arg(m_linesSent)
             .arg(QString::fromLatin1(m_pacing.waitFor))
             .arg(std::max<qint64>(m_queued(), 0)));
}

void PacedSender::abort() {
  if (!running())
    return;
  // Bytes the port dropped are taken off those handed over: 500 sent and 120 dropped leave 380.
  // The clamp keeps the result between 0 and m_position whatever the drop function returns.
  const qsizetype left = m_position - std::clamp<qint64>(m_drop(), 0, m_position);
  // Set before finish, so a handler of finished can already ask stoppedInLine.
  m_stoppedInLine = left > 0 && !lineEndAt(left - 1);
  finish(Result::Aborted, stopDescription(left));
}

void PacedSender::linkLost() {
  if (running())
    finish(Result::LinkLost);
}

void PacedSender::finish(Result result, const QString &message) {
  // Idle and with both timers stopped before the signal, so a handler may start the next send at
  // once; nothing after the emit touches its state.
  m_phase = Phase::Idle;
  m_step.stop();
  m_promptTimeout.stop();
  m_reply.clear();
  emit finished(result, message);
}

} // namespace qrl
