#pragma once

#include "comms/bytesink.h"
#include "config/configuration.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>

namespace qrl {

// How a text is paced to a logger whose console cannot take it at full speed.
// Stored in the session; each key only when it differs from the default.
struct Pacing {
  static constexpr std::chrono::milliseconds kMaxCharDelay{1000};
  static constexpr std::chrono::milliseconds kMaxLineDelay{10000};
  static constexpr std::chrono::milliseconds kMinWaitTimeout{100};
  static constexpr std::chrono::milliseconds kMaxWaitTimeout{60000};

  std::chrono::milliseconds charDelay{0}; // after every byte
  std::chrono::milliseconds lineDelay{0}; // in addition, after every line end
  QByteArray waitFor;                     // after every line end; empty: no wait
  std::chrono::milliseconds waitTimeout{5000};
  bool lineEndsAsCr = false; // LF and CR LF go out as CR

  static Pacing fromConfiguration(const Configuration &configuration);
  void store(Configuration &configuration) const;
  bool operator==(const Pacing &) const = default;
};

// Sends a text to a logger's console in pieces as the port takes them: one
// byte at a time with a character delay, else in pieces of at most kAheadBytes
// with never more than that waiting in the port, so a text of any length goes
// and an abort leaves little behind. After a line end it waits for the
// logger's prompt, when one is given, for at most the pacing's timeout.
// A line ends at LF, or at a CR not followed by LF.
//
// Delays and the prompt's timeout count from when the port has really sent
// the bytes (its queue and the driver's are empty), not from when they were
// handed over: on a slow or held line the two differ by seconds, and a small
// console overflows on bytes that bunch up behind a held line. With a
// character delay no more than one byte ever waits in the port.
//
// A console that echoes would otherwise satisfy the wait with the echo of
// the line ("BROKER" holds "OK"): received bytes that repeat the line sent so
// far, in order, are its echo and never count as the answer, and nothing
// before the line has left the port counts either (the logger cannot have
// taken it yet). A console that does not echo answers with bytes that do not
// repeat the line, so it is served by the same rule.
//
// Bytes leave through the `send` function; received bytes come in through
// receive().
class PacedSender : public QObject, public ByteSink {
  Q_OBJECT
public:
  static constexpr qint64 kAheadBytes = 1024;
  // How often a full port is looked at again.
  static constexpr std::chrono::milliseconds kRoomPoll{10};
  // How often a port is asked whether the bytes handed to it have left; this
  // lengthens a character delay by at most as much.
  static constexpr std::chrono::milliseconds kDrainPoll{2};

  enum class Result { Done, Aborted, PromptMissed, SendFailed, LinkLost };

  // Queues bytes on the port; throws UserError when it cannot.
  using SendFunction = std::function<void(const QByteArray &)>;
  // Bytes handed to the port that have not yet left it (its queue and the
  // driver's).
  using QueuedFunction = std::function<qint64()>;
  // Drops what the port still holds; returns how many bytes will never leave.
  using DropFunction = std::function<qint64()>;

  PacedSender(SendFunction send, QueuedFunction queued, DropFunction drop,
              QObject *parent = nullptr);

  // The bytes a text goes out as under `pacing` (its line ends).
  static QByteArray prepared(const QByteArray &text, const Pacing &pacing);
  void start(const QByteArray &text, const Pacing &pacing);
  // Nothing more is sent, and what the port still holds is dropped;
  // finished(Aborted) follows at once, with where the send stopped.
  void abort();
  // The link is gone: ends quietly.
  void linkLost();
  bool running() const { return m_phase != Phase::Idle; }
  bool waitingForPrompt() const { return m_phase == Phase::Prompt; }
  qint64 sentBytes() const { return m_position; }
  qint64 totalBytes() const { return m_text.size(); }
  // After an abort: the line that was going out was cut, so the logger holds
  // the start of a line that anything sent next would be appended to.
  bool stoppedInLine() const { return m_stoppedInLine; }

  void receive(QByteArrayView bytes) override;
  // Idle, it only waits to be started.
  bool mayReceiveLate() const override { return !running(); }

signals:
  void progressed(qint64 sentBytes);
  // A message for the user with Aborted, PromptMissed and SendFailed, else empty.
  void finished(qrl::PacedSender::Result result, const QString &message);

private:
  enum class Phase { Idle, Sending, Draining, Prompt };
  void step();
  void sendPiece();
  void drainCheck();
  void drained();
  void replyArrived();
  void goOnAfter(std::chrono::milliseconds pause);
  qsizetype pieceLength() const;
  bool lineEndAt(qsizetype index) const;
  bool isEcho(char byte);
  int lineCount(qsizetype before) const;
  QString stopDescription(qsizetype leftBytes) const;
  void promptMissed();
  void lineHeld();
  void finish(Result result, const QString &message = {});

  SendFunction m_send;
  QueuedFunction m_queued;
  DropFunction m_drop;
  QByteArray m_text;
  Pacing m_pacing;
  qsizetype m_position = 0;
  int m_linesSent = 0;
  Phase m_phase = Phase::Idle;
  QTimer m_step;
  QTimer m_promptTimeout;
  QElapsedTimer m_clock;
  qint64 m_nextAtNs = 0; // no byte leaves before this
  // What follows once the port has sent what it was handed.
  std::chrono::milliseconds m_pauseAfterDrain{0};
  bool m_promptAfterDrain = false;
  qint64 m_queueSeen = -1;   // the port's queue when last looked at while draining
  qint64 m_queueMovedNs = 0; // when that changed
  qsizetype m_lineStart = 0; // where the line going out begins
  qsizetype m_echoed = 0;    // how much of it has come back
  QByteArray m_reply;        // received since the line left, less its echo, while waiting
  bool m_stoppedInLine = false;
};

} // namespace qrl
