#pragma once

#include "maintenance/protocoltriggers.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>

namespace qrl {

class TApdDataPacket;

// One session's camera exchange through the logger's pass-through: camera-on,
// take picture, size reply, packet by packet download, and closing the
// pass-through again. No widgets: it watches a trigger set, sends through a
// function and reports by signals; the session decides what the user sees.
// As with the maintenance exchange, the owner routes the port's trigger
// events to handleTrigger().
class CameraDownload : public QObject {
  Q_OBJECT
public:
  // Queues bytes and has them leave at once. Link errors are the sender's to report.
  using Sender = std::function<void(const QByteArray &)>;
  // The camera size chosen when the shot is taken.
  using SizeSource = std::function<int()>;

  static constexpr int kReplyTicks = 540;  // camera-on reply, size reply
  static constexpr int kPacketTicks = 90;  // each data packet
  static constexpr int kClosingTicks = 90; // before the pass-through is closed

  static const QString kInitializingTitle;
  static const QString kShootingTitle;
  static const QString kDownloadingTitle;

  enum class Failure { NotConnected, Timeout, TooLarge };
  Q_ENUM(Failure)

  enum class State {
    Closed,      // no pass-through
    Requested,   // camera-on sent, ACK or NAK awaited
    Shooting,    // take-picture sent, size reply awaited
    Downloading, // a data packet awaited
    Open,        // pass-through open, nothing awaited
    Closing,     // the pass-through closes when the timer runs out
  };
  Q_ENUM(State)

  // What the user is told of a failure, with the title of the step it ended:
  //   NotConnected  "<title> failed, camera not connected!"
  //   Timeout       "<title> failed, timeout occured!"
  //   TooLarge      "<title> failed, picture too large!"
  static QString message(Failure failure, const QString &title);

  CameraDownload(TriggerSet &triggers, Sender send, SizeSource cameraSize,
                 QObject *parent = nullptr);
  ~CameraDownload() override;

  State state() const { return m_state; }
  bool CameraMode() const { return m_state != State::Closed; }
  qint32 PictureBytesLeft() const { return m_bytesLeft; }
  // The bytes of the picture being received, or of the last one received.
  const QByteArray &picture() const { return m_picture; }

  // Opens the pass-through and takes a picture. While the pass-through is still
  // open from the last shot, the shot follows its closing.
  void Shoot();
  // Stops whatever is awaited, the closing included. Sends nothing.
  void Stop();
  // Closes an open pass-through kClosingTicks from now.
  void CloseLater();
  // Closes an open pass-through now.
  void CloseNow();
  // The link is gone: there is nothing left to close.
  void LinkLost();

  // True when the handle was one of ours (then it has been acted on).
  bool handleTrigger(qrl::TriggerKind kind, quint16 handle);

signals:
  // A new step of the exchange, by its title.
  void stepStarted(const QString &title);
  // `number` is the packet requested next, counting from 1 (count + 1 when done).
  void packetProgress(int number, int count);
  // The exchange ended without a picture; the pass-through is still open. The
  // session reports it, then closes: now after a time-out or a refused size,
  // later after a refusal.
  void failed(qrl::CameraDownload::Failure failure);
  // All announced bytes have arrived. The pass-through stays open until closed.
  void pictureComplete(const QByteArray &jpeg);

private:
  void ApdPicSizePacketPacket(const QByteArray &data);
  void ApdPicDataPacketPacket(const QByteArray &data);
  void requestCamera();
  void takePicture();
  void removeWaits();
  void fail(Failure failure);

  ProtocolTriggers m_triggers;
  Sender m_send;
  SizeSource m_cameraSize;
  TApdDataPacket *ApdPicSizePacket;
  TApdDataPacket *ApdPicDataPacket;
  State m_state = State::Closed;
  bool m_shotPending = false;
  qint32 m_bytesLeft = 0;
  int m_packetNumber = 0;
  int m_packetCount = 0;
  QByteArray m_picture;
};

} // namespace qrl
