#pragma once

#include "comms/bytesink.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>

namespace qrl {

// YMODEM batch transfer, CRC-16 and 1024-byte blocks, with no device and no
// clock inside: received bytes come in through receive(), bytes to send leave
// through output(), and each wait is asked for with waitRequested() and ended
// by timeout(). A file being received is written as it arrives.
class YmodemEngine : public QObject, public ByteSink {
  Q_OBJECT
public:
  static constexpr int kHandshakeRetries = 3;
  static constexpr int kHandshakeWaitTicks = 91;
  static constexpr int kBlockReplyTicks = 1092;
  static constexpr int kBatchEndTicks = 364;
  // Bad blocks or missed blocks in a row before the receiver gives up.
  static constexpr int kMaxErrors = 10;
  // Pause between a receiver's 'C' and our answer: rb clears its input right
  // after writing the 'C', so an answer must not overtake that. A fixed pause,
  // not ticks: two ticks here cost a third of a second on every transfer.
  static constexpr std::chrono::milliseconds kSettle{5};
  // Quiet the line must keep after a damaged block before the receiver
  // answers: the rest of that block is still coming on a slow line.
  static constexpr int kQuietTicks = 18;

  explicit YmodemEngine(QObject *parent = nullptr);
  ~YmodemEngine() override;

  // Sends exactly the one file at `path`.
  void startTransmit(const QString &path);
  // Receives a batch into `folder`; every file in it is overwritten, but only
  // once it has arrived whole: until then it grows in a temporary file beside
  // it, and a failed transfer leaves the old file as it was.
  void startReceive(const QString &folder);
  // A transfer that cannot begin (the link is closed, say): reported as if it
  // had started and failed at once.
  void refuseStart(int code);

  void receive(QByteArrayView bytes) override;
  // The wait last asked for has passed.
  void timeout();
  // Sends the cancel sequence and ends with "Cancel requested", or with the
  // error being reported when called from protocolError().
  void cancel();
  // The link is gone: end at once, nothing more is sent.
  void linkLost();

  // What cancel() sends: two CANs, which a peer takes for an abort, and two
  // backspaces that wipe them from a peer already back at its command line.
  static QByteArray cancelSequence();

  bool inProgress() const { return m_phase != Phase::Idle; }
  bool sending() const { return m_sending; }
  // A sent block is on its way to the receiver and not yet answered.
  bool blockInFlight() const {
    return m_phase == Phase::TxBlock0Reply || m_phase == Phase::TxBlockReply;
  }
  // Length of the current file; 0 when the sender did not announce one.
  qint64 fileLength() const { return m_fileLength; }
  qint64 bytesTransferred() const { return m_transferred; }
  // Path of the file being sent or received.
  QString currentFile() const { return m_path; }

signals:
  void output(const QByteArray &bytes);
  // Wait `ticks` ticks and then call timeout(); 0 drops the pending wait.
  void waitRequested(int ticks);
  // Wait kSettle and then call timeout(), in place of any pending wait.
  void settleRequested();
  void fileStarted(const QString &path);
  // A failure that ends the transfer; protocolFinish follows with the same code.
  void protocolError(int code);
  void protocolFinish(int code);

protected:
  // Reads on in the file being sent, up to `size` bytes. A failure sets `error`
  // and returns what was read before it. Virtual so a test can make it fail.
  virtual qint64 readSource(char *data, qint64 size, int &error);

private:
  enum class Phase {
    Idle,
    // receiving
    RxBlock0,
    RxData,
    // sending
    TxStartC,
    TxBlock0Reply,
    TxDataC,
    TxBlockReply,
    TxEotReply,
    TxNextC,
    TxEndReply,
  };

  void begin(Phase phase, int waitTicks);
  void wait(int ticks);
  void send(const QByteArray &bytes);
  void sendByte(char byte);
  void fail(int code);
  void end(int code);
  void closeFile(bool keep);

  // receiving
  void rxByte(char byte);
  void rxFrame();
  void rxBlock0(const char *data, int size);
  void rxData(const char *data, int size);
  void rxEot();
  bool rxFileComplete() const;
  void rxReject(int code);
  void rxAnswer(char byte);
  bool rxOpenFile();
  bool rxKeepFile();
  void rxTimeout();
  void rxAskForBlock0();

  // sending
  void txReply(char byte);
  void txTimeout();
  void txAnswerC();
  void txBlock0();
  void txNextBlock();
  void txEot();
  void txEmptyBlock0();
  void txPrepareNext();
  void txFrame(char header, quint8 number, const char *data, int size, int blockSize);
  void txSent();
  static void buildFrame(QByteArray &into, char header, quint8 number, const char *data, int size,
                         int blockSize);

  Phase m_phase = Phase::Idle;
  bool m_sending = false;
  int m_failing = 0; // the code being reported, while protocolError() runs
  int m_tries = 0;
  int m_errors = 0;
  bool m_lastWasCan = false;

  QString m_folder;
  QString m_path;
  QString m_partPath; // where a file being received grows until it is whole
  int m_fd = -1;
  qint64 m_fileLength = 0;
  bool m_lengthKnown = false;
  qint64 m_transferred = 0;
  qint64 m_modified = -1;

  // receiver's frame in the making: header, number, its complement, data, CRC
  QByteArray m_frame;
  int m_frameSize = 0;
  quint8 m_expected = 0;
  bool m_eotSeen = false;
  // After a damaged block: bytes are dropped until the line is quiet, or
  // until a handshake wait has passed since the purge began.
  bool m_purging = false;
  std::chrono::steady_clock::time_point m_purgeSince;
  // Nothing but frames since our last answer: only then is an EOT or CAN a
  // sender's, and not the tail of a block the line delivered late.
  bool m_lineClean = true;
  // A data block arrived beyond the announced length.
  bool m_beyondLength = false;

  // sender's last frame, kept for a resend
  QByteArray m_sent;
  quint8 m_block = 0;
  bool m_dropRest = false;
  bool m_settling = false;
  // the next data frame, read ahead (txPrepareNext)
  QByteArray m_next;
  int m_nextError = 0;
  int m_readError = 0; // met after the bytes still buffered: reported when due
  static constexpr qint64 kReadAhead = 16 * 1024; // sixteen blocks
  QByteArray m_fileBuffer; // read from the file, not yet framed from m_fileAt on
  qint64 m_fileAt = 0;
};

// CRC-16 of XMODEM/YMODEM (polynomial 0x1021, start 0).
quint16 ymodemCrc(const char *data, int size);

// A name from a received block 0 reduced to one file name: no folders, no
// drive, no control characters, upper case. Empty when nothing usable is left.
QString receivedFileName(QByteArrayView announced);

} // namespace qrl
