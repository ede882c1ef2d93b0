/*
 * Queues pieces of input and hands them on as the port reports room. After release, sendWhatFits
 * works from the front of the queue and, when the port is full, leaves a single-shot timer to call
 * it again. Running empty, pausing or a refused send ends the release, and new input then waits
 * for the next one.
 */
#include "console/heldinput.h"

#include "platform/errors.h"

#include <algorithm>

namespace qrl {

HeldInput::HeldInput(SendFunction send, RoomFunction room, QObject *parent)
    : QObject(parent), m_send(std::move(send)), m_room(std::move(room)) {
  m_retry.setSingleShot(true);
  connect(&m_retry, &QTimer::timeout, this, &HeldInput::sendWhatFits);
}

void HeldInput::hold(const QByteArray &bytes, std::function<void()> onSent) {
  if (bytes.isEmpty() && !onSent)
    return;
  m_pieces.append({bytes, std::move(onSent)});
  // With the timer running the port was just found full, and its next tick reaches this piece
  // anyway.
  if (m_releasing && !m_retry.isActive())
    sendWhatFits();
}

qint64 HeldInput::byteCount() const {
  qint64 count = 0;
  for (const Piece &piece : m_pieces)
    count += piece.bytes.size();
  return count;
}

void HeldInput::release() {
  m_releasing = true;
  sendWhatFits();
}

void HeldInput::pause() {
  m_retry.stop();
  m_releasing = false;
}

QByteArray HeldInput::drop() {
  pause();
  QByteArray all;
  // Callbacks of dropped pieces are discarded uncalled, since their bytes did not go.
  for (const Piece &piece : std::exchange(m_pieces, {}))
    all += piece.bytes;
  return all;
}

QString HeldInput::described(const QByteArray &bytes) {
  constexpr qsizetype kShownBytes = 60;
  QString shown;
  for (const char byte : bytes.left(kShownBytes)) {
    const auto code = quint8(byte);
    if (byte == '\r')
      shown += QStringLiteral("\\r");
    else if (byte == '\n')
      shown += QStringLiteral("\\n");
    else if (code < 0x20 || code >= 0x7f)
      shown += QStringLiteral("\\x%1").arg(code, 2, 16, QLatin1Char('0'));
    else
      shown += QLatin1Char(byte);
  }
  // Both texts go in with one arg call, so a "%1" among the shown bytes is not taken for a
  // placeholder.
  return QStringLiteral("%1 bytes: \"%2\"%3")
      .arg(bytes.size())
      .arg(shown, bytes.size() > kShownBytes ? QStringLiteral("...") : QString());
}

void HeldInput::sendWhatFits() {
  while (!m_pieces.isEmpty()) {
    Piece &piece = m_pieces.first();
    const qsizetype length = std::min<qint64>(piece.bytes.size(), m_room());
    // An empty piece needs no room; it passes through only to run its callback in turn.
    if (length <= 0 && !piece.bytes.isEmpty()) {
      m_retry.start(kRoomPoll);
      return;
    }
    try {
      if (length > 0)
        m_send(piece.bytes.left(length));
    } catch (const UserError &error) {
      emit failed(error.message(), drop());
      return;
    }
    piece.bytes.remove(0, length);
    if (!piece.bytes.isEmpty())
      continue;
    // Taken out and the piece removed first, because the callback may call hold, which can
    // re-enter this method and must find the next piece in front.
    const std::function<void()> onSent = std::move(piece.onSent);
    m_pieces.removeFirst();
    if (onSent)
      onSent();
  }
  m_releasing = false;
}

} // namespace qrl
