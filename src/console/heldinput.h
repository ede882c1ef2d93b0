#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>

namespace qrl {

// What the user types, pastes or sends from the send line while something
// else has the line (a paced send, the camera's close) waits here, in order.
// Released, it goes out in pieces as the port has room, so input larger than
// the port's buffer goes whole; what comes meanwhile queues behind it. Each
// piece of input can name what is to happen once it has been handed over
// (the send line records its entry then, and only then).
class HeldInput : public QObject {
  Q_OBJECT
public:
  // How often a full port is looked at again.
  static constexpr std::chrono::milliseconds kRoomPoll{10};

  // Queues bytes on the port; throws UserError when it cannot.
  using SendFunction = std::function<void(const QByteArray &)>;
  // Bytes the port can take now.
  using RoomFunction = std::function<qint64()>;

  HeldInput(SendFunction send, RoomFunction room, QObject *parent = nullptr);

  void hold(const QByteArray &bytes, std::function<void()> onSent = {});
  bool isEmpty() const { return m_pieces.isEmpty(); }
  qint64 byteCount() const;
  // Starts handing it over; nothing is held back again until it is empty.
  void release();
  // Holds what is left again, for something that must have the line alone.
  void pause();
  // Everything still held, gone unsent; returns it.
  QByteArray drop();
  // Dropped input as a message shows it: printable, control bytes escaped, bounded.
  static QString described(const QByteArray &bytes);

signals:
  // The port refused what was left (closed); it is dropped.
  void failed(const QString &message, const QByteArray &dropped);

private:
  struct Piece {
    QByteArray bytes;
    std::function<void()> onSent;
  };
  void sendWhatFits();

  SendFunction m_send;
  RoomFunction m_room;
  QList<Piece> m_pieces;
  bool m_releasing = false;
  QTimer m_retry;
};

} // namespace qrl
