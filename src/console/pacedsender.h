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
// A line ends at LF, or at a CR not followed by LF. Bytes leave through the
// `send` function; received bytes come in through receive().
class PacedSender : public QObject, public ByteSink {
  Q_OBJECT
public:
  static constexpr qint64 kAheadBytes = 1024;
  // How often a full port is looked at again.
  static constexpr std::chrono::milliseconds kRoomPoll{10};

  enum class Result { Done, Aborted, PromptMissed, SendFailed, LinkLost };

  // Queues bytes on the port; throws UserError when it cannot.
  using SendFunction = std::function<void(const QByteArray &)>;
  // Bytes still waiting in the port to leave.
  using QueuedFunction = std::function<qint64()>;

  PacedSender(SendFunction send, QueuedFunction queued, QObject *parent = nullptr);

  // The bytes a text goes out as under `pacing` (its line ends).
  static QByteArray prepared(const QByteArray &text, const Pacing &pacing);
  void start(const QByteArray &text, const Pacing &pacing);
  // Nothing more is sent; finished(Aborted) follows at once.
  void abort();
  // The link is gone: ends quietly.
  void linkLost();
  bool running() const { return m_phase != Phase::Idle; }
  bool waitingForPrompt() const { return m_phase == Phase::Prompt; }
  qint64 sentBytes() const { return m_position; }
  qint64 totalBytes() const { return m_text.size(); }

  void receive(QByteArrayView bytes) override;

signals:
  void progressed(qint64 sentBytes);
  // A message for the user with PromptMissed and SendFailed, else empty.
  void finished(qrl::PacedSender::Result result, const QString &message);

private:
  enum class Phase { Idle, Sending, Prompt };
  void step();
  qsizetype pieceLength() const;
  bool lineEndAt(qsizetype index) const;
  void pauseThenGoOn(std::chrono::milliseconds pause);
  void promptMissed();
  void finish(Result result, const QString &message = {});

  SendFunction m_send;
  QueuedFunction m_queued;
  QByteArray m_text;
  Pacing m_pacing;
  qsizetype m_position = 0;
  int m_linesSent = 0;
  Phase m_phase = Phase::Idle;
  QTimer m_step;
  QTimer m_promptTimeout;
  QElapsedTimer m_clock;
  qint64 m_nextAtNs = 0; // no byte leaves before this
  std::chrono::milliseconds m_pauseAfterPrompt{0};
  QByteArray m_seen; // received since the line end, while waiting for the prompt
};

} // namespace qrl
