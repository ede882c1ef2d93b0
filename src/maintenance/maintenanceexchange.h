#pragma once

#include "comms/triggers.h"
#include "maintenance/pacingclock.h"
#include "maintenance/protocoltriggers.h"

#include <QByteArray>
#include <QObject>
#include <QPointer>
#include <QString>

#include <chrono>
#include <optional>

namespace qrl {

class TApdWinsockPort;
class WholeFileCache;

// What is sent to the logger. The values are the session's TransferKind.
enum class MaintenanceKind { Firmware = 1, Configuration = 2 };

// One remote firmware upgrade or configuration update with a logger, on a port
// the caller owns and keeps open. No widgets: a session window turns its
// signals into the progress strip and message boxes, a headless tool into log
// lines. The exchange on the wire:
//
//   request  01 A5 04 (firmware) or 01 A3 04 (configuration)
//   reply    01 06 04 (ACK) or 01 15 04 (NAK), within 144 ticks
//   header   "FILENAME=<name>&FILESIZE=<bytes>\r\n"
//   body     the file in blocks of at most 1029 bytes, one per 100 ms pump tick
//            and only when the output buffer has room for a whole block; the
//            final reply is listened for from the tick that sends the last
//            byte (from the header for an empty file)
//   reply    ACK or NAK within 540 ticks after the last block has left: the
//            wait also allows for what the port still held when the last
//            block was handed over, and on a serial line for the time its
//            baud rate needs for every byte handed over
//
// A NAK is watched for from the request to the final reply. The file is read
// once, when the logger accepts the request, so the header's size is always
// the number of bytes that follow it.
//
// Trigger events are not taken from the port by the exchange itself: the
// owner routes the port's OnTrigger to handleTrigger() (a session window asks
// its relay link first). A headless owner simply connects the two:
//
//   connect(port, &TApdWinsockPort::OnTrigger, exchange,
//           &MaintenanceExchange::handleTrigger);
//
// Every event arrives on the GUI thread, from inside the port's delivery or
// the pump timer: a slot must not wait on the user (post message boxes).
class MaintenanceExchange : public QObject, private PacingClock::Member {
  Q_OBJECT
public:
  static constexpr int kBlockBytes = 1029;
  static constexpr int kRequestTicks = 144;
  static constexpr int kFinalReplyTicks = 540;
  // Waiting for buffer room, or for the last bytes to leave, ends once the
  // port's queue has not moved for this long: the line stopped taking data.
  static constexpr int kStalledTicks = 540;
  // Scaled with the tick length, so a shortened test tick speeds the pump too.
  static constexpr std::chrono::milliseconds kPumpInterval{100};

  // Idle: nothing armed. RequestPending: request sent, ACK/NAK/timer armed.
  // Sending: blocks going out, NAK armed. FinalReplyPending: file sent,
  // ACK/NAK/timer armed. A session shows its progress strip in the last two.
  enum class Phase { Idle, RequestPending, Sending, FinalReplyPending };
  Q_ENUM(Phase)

  // How an exchange ended. message() texts: see finished().
  enum class Result {
    Succeeded,      // final ACK
    CommandRefused, // NAK to the request
    FileRefused,    // NAK while sending or after the file
    TimedOut,       // no final reply within 540 ticks
    NoAnswer,       // no reply to the request within 144 ticks
    Aborted,        // abort(); nothing sent, nothing to say
    FileUnreadable, // the file could not be read when the logger accepted
    SendFailed,     // the port refused the header or a block
    LinkLost,       // the port closed under the exchange
    LineHeld,       // the port's queue did not move for kStalledTicks
  };
  Q_ENUM(Result)

  // The pump runs on a clock of the exchange's own, or on `clock` when given:
  // one timer for many links. Should that clock go first, the pump stops.
  explicit MaintenanceExchange(TApdWinsockPort *port, QObject *parent = nullptr);
  MaintenanceExchange(TApdWinsockPort *port, PacingClock *clock, QObject *parent = nullptr);
  ~MaintenanceExchange() override;

  // Arms the ACK and NAK triggers, sends the request, has the port send it at
  // once and arms the 144-tick timer. `remoteName` is the header's FILENAME
  // (see remoteFileName()). An exchange still running is dropped first,
  // without a finished() signal. Throws PortError when the request cannot be
  // queued (port closed or failed); nothing is left armed then.
  void start(MaintenanceKind kind, const QString &filePath, const QByteArray &remoteName);

  // Stops sending, removes the triggers, drops the file and discards the
  // output not yet sent. Nothing is said to the logger. finished(Aborted)
  // follows unless the exchange was idle. Returns the file bytes the header
  // announced that never left: the logger may still be waiting for them.
  qint64 abort();

  // The port's trigger event. True when the handle was one of this exchange's
  // (then it has been acted on), false for anyone else's.
  bool handleTrigger(qrl::TriggerKind kind, quint16 handle);

  // Reads the file through `cache` (it must outlive the exchange): many
  // exchanges sending one file keep one copy.
  void shareFileReads(WholeFileCache *cache) { m_files = cache; }

  // While held, the pump sends no block (the camera owns the link meanwhile).
  void holdBlocks(bool hold) { m_held = hold; }

  // Drops the file being sent, if any; the pump then sends nothing more.
  void freeStream() { m_stream.reset(); }
  // Removes the ACK, NAK and timer triggers, without ending the exchange.
  void removeTriggers() { m_triggers.removeAll(); }

  Phase phase() const { return m_phase; }
  MaintenanceKind kind() const { return m_kind; }
  QString title() const { return titleFor(m_kind); }
  bool hasStream() const { return m_stream.has_value(); }
  // Progress: one step per pump tick that sent a block; the maximum is the
  // file size div 1029.
  int position() const { return m_position; }
  // File bytes queued on the port so far in this transfer; once it has
  // ended, those the line took.
  qint64 bytesSent() const { return m_sent; }
  int maximum() const { return m_maximum; }
  const ProtocolTriggers &triggers() const { return m_triggers; }

  // "Upgrading firmware" or "Updating configuration".
  static QString titleFor(MaintenanceKind kind);
  static QByteArray requestFor(MaintenanceKind kind);
  // FILENAME: the firmware file's own name without folders; a configuration
  // always goes as "LOGGER_<serial number>.cfg", whatever the file is called.
  static QByteArray remoteFileName(MaintenanceKind kind, const QString &filePath,
                                   const QByteArray &loggerSN);
  static QByteArray header(const QByteArray &remoteName, qint64 size);
  // The text a user is shown for a result; empty for the silent endings.
  static QString message(Result result, const QString &title, const QString &detail = {});

  // The 100 ms pump, public so that a test can step it.
  void TransferTimerTimer();

signals:
  void phaseChanged(qrl::MaintenanceExchange::Phase phase);
  // After each pump tick that stepped: the position and the maximum.
  void progressed(int position, int maximum);
  // The exchange is idle again. `message` is the text to show the user:
  //   Succeeded       "<title> succeeded!"
  //   CommandRefused  "<title> failed, command not accepted!"
  //   FileRefused     "<title> failed, file not accepted!"
  //   TimedOut        "<title> failed, timeout occured!"
  //   NoAnswer        "<title> failed, no reply to the request within 7.92 s!"
  //   LineHeld        "<title> failed, the line stopped taking data!"
  //   LinkLost        "<title> failed, link lost: <the port's lossReason()>!"
  //   FileUnreadable, SendFailed: the error's own text
  //   Aborted: empty
  void finished(qrl::MaintenanceExchange::Result result, const QString &message);

private:
  void beginTransfer();
  void sendNextBlock();
  void awaitFinalReply();
  void finish(Result result, const QString &detail = {});
  void setPhase(Phase phase);
  void startPump();
  void stopPump();
  void restartPump();
  void stopPumpTimer();
  void portClosed();
  void startFinalReplyTimer();
  std::chrono::milliseconds lineTimeLeft() const;
  bool lineStalled() const;
  void failHeld();
  void dropQueued();

  QPointer<TApdWinsockPort> m_port;
  ProtocolTriggers m_triggers;
  void clockDue() override { TransferTimerTimer(); }

  QPointer<PacingClock> m_clock;
  WholeFileCache *m_files = nullptr;
  bool m_pumpEnabled = true;
  // When the last tick began: the next one is due an interval after it.
  std::chrono::steady_clock::time_point m_tickStarted;
  // Since the header was handed over, and how much has been since, for the
  // time a serial line needs to carry it.
  std::chrono::steady_clock::time_point m_sendingSince;
  qint64 m_handedOver = 0;
  bool m_held = false;
  Phase m_phase = Phase::Idle;
  MaintenanceKind m_kind = MaintenanceKind::Firmware;
  QString m_filePath;
  QByteArray m_remoteName;
  std::optional<QByteArray> m_stream;
  qsizetype m_sent = 0;
  int m_position = 0;
  int m_maximum = 0;
};

} // namespace qrl
