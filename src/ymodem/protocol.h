#pragma once

#include "ymodem/endreasons.h"
#include "ymodem/ymodemengine.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <optional>

#include "comms/bytesink.h"

namespace qrl {

class TApdWinsockPort;

// The YMODEM protocol component of a session: the engine put to work on the
// session's port, with its waits on the tick clock and a periodic status event.
// Settings are those of every transfer: CRC-16, 1024-byte blocks, received
// files overwritten and stored under their bare upper-case names.
class TApdProtocol : public QObject {
  Q_OBJECT
public:
  static constexpr int kStatusIntervalTicks = 10;
  static constexpr int kEndingTicks = 36;

  explicit TApdProtocol(TApdWinsockPort *port, QObject *parent = nullptr);
  ~TApdProtocol() override;

  // The one file to send (the full path); "*.*" until a send sets it.
  QString FileMask = QStringLiteral("*.*");
  // Where received files are stored.
  QString DestinationDirectory;

  void StartTransmit();
  void StartReceive();
  // Drops what is still queued for the port, then sends the cancel sequence,
  // so the peer hears of it whatever was in the buffer.
  void CancelProtocol();
  bool InProgress() const { return m_engine.inProgress(); }
  // A send cancelled while a block was on its way is still ending: the
  // receiver may have taken the cancel sequence for block data, and its next
  // reply, a lone protocol byte, gets the sequence once more. The finish event
  // comes when that reply was answered, when anything else arrives, or after
  // kEndingTicks of quiet; only then does the terminal come back.
  bool Ending() const { return m_heldFinish.has_value(); }
  qint64 FileLength() const { return m_engine.fileLength(); }
  qint64 BytesTransferred() const { return m_engine.bytesTransferred(); }
  YmodemEngine &engine() { return m_engine; }

signals:
  void OnProtocolStatus();
  void OnProtocolError(int code);
  void OnProtocolFinish(int code);

private:
  bool begin();
  void write(const QByteArray &bytes);
  void waitEnded();
  void finished(int code);

  TApdWinsockPort *m_port;
  YmodemEngine m_engine;
  QTimer m_wait;
  // The wait asked for; none while the engine only pauses for the peer.
  std::chrono::milliseconds m_waitLength{0};
  QTimer m_status;
  bool m_cancelling = false;

  // What a cancelled send hears while it is ending (see Ending()).
  struct CancelEcho : ByteSink {
    TApdProtocol *owner = nullptr;
    void receive(QByteArrayView bytes) override { owner->echoCancel(bytes); }
  };
  void echoCancel(QByteArrayView bytes);
  void stopEcho();
  CancelEcho m_echo;
  QTimer m_echoEnd;
  bool m_echoWanted = false;
  std::optional<int> m_heldFinish;

  // A receiver started before the send already asked: its 'C' went to the
  // terminal. Remembered when it came alone after a quiet line, as the last
  // byte, so a send can take it as the receiver's request.
  struct RequestWatch : ByteSink {
    static constexpr std::chrono::milliseconds kQuietBefore{1000};
    static constexpr std::chrono::milliseconds kStillValid{10000};
    using Clock = std::chrono::steady_clock;
    Clock::time_point lastByte;
    std::optional<Clock::time_point> request;
    void receive(QByteArrayView bytes) override;
    // It looks for a lone 'C' after a quiet second; a moment late is the same.
    bool mayReceiveLate() const override { return true; }
    bool asked() const;
  };
  RequestWatch m_requests;
};

} // namespace qrl
