#include "console/pacedsender.h"

#include "platform/errors.h"

#include <algorithm>

namespace qrl {

namespace {
using std::chrono::milliseconds;

milliseconds clampedMs(const Configuration &c, const QByteArray &key, milliseconds fallback,
                       milliseconds low, milliseconds high) {
  return std::clamp(milliseconds(c.intValue(key, int(fallback.count()))), low, high);
}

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

PacedSender::PacedSender(SendFunction send, QueuedFunction queued, QObject *parent)
    : QObject(parent), m_send(std::move(send)), m_queued(std::move(queued)) {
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
  out.replace("\r\n", "\r");
  out.replace('\n', '\r');
  return out;
}

void PacedSender::start(const QByteArray &text, const Pacing &pacing) {
  m_pacing = pacing;
  m_text = prepared(text, pacing);
  m_position = 0;
  m_linesSent = 0;
  m_phase = Phase::Sending;
  m_nextAtNs = 0;
  m_step.start(0);
}

bool PacedSender::lineEndAt(qsizetype i) const {
  const char byte = m_text.at(i);
  return byte == '\n' || (byte == '\r' && (i + 1 >= m_text.size() || m_text.at(i + 1) != '\n'));
}

// One byte with a character delay; else what the port has room for, up to the
// first line end when something is to happen after it.
qsizetype PacedSender::pieceLength() const {
  const qint64 room = kAheadBytes - m_queued();
  if (room <= 0)
    return 0;
  if (m_pacing.charDelay.count() > 0)
    return 1;
  const qsizetype end = std::min<qsizetype>(m_text.size(), m_position + room);
  if (m_pacing.lineDelay.count() == 0 && m_pacing.waitFor.isEmpty())
    return end - m_position;
  for (qsizetype i = m_position; i < end; ++i)
    if (lineEndAt(i))
      return i + 1 - m_position;
  return end - m_position;
}

void PacedSender::step() {
  if (m_phase != Phase::Sending)
    return;
  // A timer may fire a little early; the pause is never cut short.
  const qint64 earlyNs = m_nextAtNs - m_clock.nsecsElapsed();
  if (earlyNs > 0) {
    m_step.start(int((earlyNs + 999999) / 1000000));
    return;
  }
  const qsizetype length = pieceLength();
  if (length == 0) {
    m_step.start(kRoomPoll);
    return;
  }
  try {
    m_send(m_text.mid(m_position, length));
  } catch (const UserError &error) {
    finish(Result::SendFailed, error.message());
    return;
  }
  const qint64 sentAtNs = m_clock.nsecsElapsed();
  m_position += length;
  emit progressed(m_position);
  if (m_phase != Phase::Sending) // a handler of the progress ended the send
    return;
  const bool lineEnd = lineEndAt(m_position - 1);
  if (lineEnd)
    ++m_linesSent;
  const milliseconds pause = m_pacing.charDelay + (lineEnd ? m_pacing.lineDelay : milliseconds(0));
  if (lineEnd && !m_pacing.waitFor.isEmpty()) {
    m_phase = Phase::Prompt;
    m_seen.clear();
    m_pauseAfterPrompt = pause;
    m_promptTimeout.start(m_pacing.waitTimeout);
    return;
  }
  if (m_position >= m_text.size()) {
    finish(Result::Done);
    return;
  }
  m_nextAtNs = sentAtNs + std::chrono::nanoseconds(pause).count();
  pauseThenGoOn(pause);
}

void PacedSender::pauseThenGoOn(milliseconds pause) {
  m_phase = Phase::Sending;
  m_step.start(pause);
}

void PacedSender::receive(QByteArrayView bytes) {
  if (m_phase != Phase::Prompt)
    return;
  m_seen.append(bytes);
  if (!m_seen.contains(m_pacing.waitFor)) {
    // Only a prompt split across deliveries needs what came before.
    m_seen = m_seen.right(m_pacing.waitFor.size() - 1);
    return;
  }
  m_promptTimeout.stop();
  if (m_position >= m_text.size()) {
    finish(Result::Done);
    return;
  }
  m_nextAtNs = m_clock.nsecsElapsed() + std::chrono::nanoseconds(m_pauseAfterPrompt).count();
  pauseThenGoOn(m_pauseAfterPrompt);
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

void PacedSender::abort() {
  if (running())
    finish(Result::Aborted);
}

void PacedSender::linkLost() {
  if (running())
    finish(Result::LinkLost);
}

void PacedSender::finish(Result result, const QString &message) {
  m_phase = Phase::Idle;
  m_step.stop();
  m_promptTimeout.stop();
  m_seen.clear();
  emit finished(result, message);
}

} // namespace qrl
