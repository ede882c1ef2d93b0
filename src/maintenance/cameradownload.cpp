/*
 * Fetches one picture as a chain of events, without ever blocking. Shoot() sends camera-on, the
 * ACK arriving in handleTrigger() leads to take-picture, the size reply sets up the buffer and
 * counters, and each data packet requests the next until no bytes are missing. m_state tells which
 * event is due and what a timer running out means. A failure or a complete picture leaves the
 * pass-through open, and CloseNow(), called directly or when the closing timer ends, sends the
 * byte that closes it.
 */
#include "maintenance/cameradownload.h"

#include "comms/datapacket.h"
#include "comms/triggers.h"
#include "maintenance/camerawire.h"

#include <algorithm>
#include <utility>

namespace qrl {
const QString CameraDownload::kInitializingTitle = QStringLiteral("Initializing camera");
const QString CameraDownload::kShootingTitle = QStringLiteral("Shooting picture");
const QString CameraDownload::kDownloadingTitle = QStringLiteral("Downloading picture...");

QString CameraDownload::message(Failure failure, const QString &title) {
  switch (failure) {
  case Failure::NotConnected:
    return QStringLiteral("%1 failed, %2!").arg(title, QStringLiteral("camera not connected"));
  case Failure::TooLarge:
    return QStringLiteral("%1 failed, %2!").arg(title, QStringLiteral("picture too large"));
  case Failure::Timeout:
    break;
  }
  return QStringLiteral("%1 failed, timeout occured!").arg(title);
}

CameraDownload::CameraDownload(TriggerSet &triggers, Sender send, SizeSource cameraSize,
                               QObject *parent)
    : QObject(parent), m_triggers(triggers), m_send(std::move(send)),
      m_cameraSize(std::move(cameraSize)) {
  // Both packets start at a two-letter string and end at a fixed length. IncludeStrings keeps
  // those letters in the data, and the offsets used to read it count them.
  auto packet = [this, &triggers](const char *start, int size) {
    auto *p = new TApdDataPacket(triggers, this);
    p->StartString = start;
    p->EndCond = ecPacketSize;
    p->PacketSize = size;
    p->IncludeStrings = true;
    p->IgnoreCase = true;
    p->AutoEnable = false;
    return p;
  };
  ApdPicSizePacket = packet("UR", camera::kSizeReplyBytes);
  ApdPicDataPacket = packet("UF", camera::kPayloadBytes + camera::kPacketOverheadBytes);
  connect(ApdPicSizePacket, &TApdDataPacket::OnPacket, this,
          &CameraDownload::ApdPicSizePacketPacket);
  connect(ApdPicDataPacket, &TApdDataPacket::OnPacket, this,
          &CameraDownload::ApdPicDataPacketPacket);
}

// The packets go with us; the triggers are removed by m_triggers.
CameraDownload::~CameraDownload() = default;

void CameraDownload::Shoot() {
  if (m_state == State::Closed) {
    requestCamera();
    return;
  }
  // The pass-through is still open: the logger would take camera-on as camera
  // bytes. Close it in its own time, then start afresh.
  m_shotPending = true;
  // When it is already closing, the running wait is kept; another CloseLater() would start it
  // over. In any other state this abandons the exchange under way.
  if (m_state != State::Closing)
    CloseLater();
}

void CameraDownload::requestCamera() {
  m_state = State::Requested;
  // Both answers are armed before the command leaves, so a quick reply is not missed.
  m_triggers.armAck();
  m_triggers.armNak();
  m_send(camera::cameraOnCommand());
  m_triggers.startTimer(kReplyTicks);
}

void CameraDownload::Stop() {
  removeWaits();
  m_shotPending = false;
  // Even a cancelled closing ends in Open: no closing byte was sent, so CloseNow() still has work
  // to do.
  if (m_state != State::Closed)
    m_state = State::Open;
}

void CameraDownload::CloseLater() {
  if (m_state == State::Closed)
    return;
  removeWaits();
  m_state = State::Closing;
  m_triggers.startTimer(kClosingTicks);
}

void CameraDownload::CloseNow() {
  if (m_state == State::Closed)
    return;
  removeWaits();
  // Set before sending, so a call back into CloseNow() from the sender returns at once.
  m_state = State::Closed;
  m_send(QByteArray(1, camera::kSub));
}

void CameraDownload::LinkLost() {
  removeWaits();
  m_shotPending = false;
  m_state = State::Closed;
}

// Leaves m_state and m_shotPending to the callers, which differ in what follows.
void CameraDownload::removeWaits() {
  m_triggers.removeAll();
  for (TApdDataPacket *packet : {ApdPicSizePacket, ApdPicDataPacket})
    if (packet->enabled())
      packet->setEnabled(false);
}

void CameraDownload::fail(Failure failure) {
  removeWaits();
  // The state is settled before the signal, so a slot may close at once without its change being
  // overwritten.
  m_state = State::Open;
  emit failed(failure);
}

bool CameraDownload::handleTrigger(TriggerKind kind, quint16 handle) {
  switch (m_triggers.classify(kind, handle)) {
  case ProtocolTriggers::Fired::None:
    return false;
  case ProtocolTriggers::Fired::Ack:
    takePicture();
    break;
  case ProtocolTriggers::Fired::Nak:
    fail(Failure::NotConnected);
    break;
  case ProtocolTriggers::Fired::Timer:
    // While closing, the timer running out is the planned end of the wait, not a failure.
    if (m_state != State::Closing) {
      fail(Failure::Timeout);
      break;
    }
    CloseNow();
    // The flag is cleared as it is read, so one pending shot gives one new request.
    if (std::exchange(m_shotPending, false))
      requestCamera();
    break;
  }
  return true;
}

// The logger has opened the pass-through: the camera takes the picture.
void CameraDownload::takePicture() {
  // The ACK and NAK waits must go before camera data arrives, as its bytes can have the same
  // values.
  removeWaits();
  m_state = State::Shooting;
  ApdPicSizePacket->setEnabled(true);
  m_send(camera::takePictureCommand(m_cameraSize()));
  m_triggers.startTimer(kReplyTicks);
  emit stepStarted(kShootingTitle);
}

void CameraDownload::ApdPicSizePacketPacket(const QByteArray &data) {
  removeWaits();
  const camera::SizeReply reply = camera::parseSizeReply(data);
  if (reply.size > camera::kMaxPictureBytes) {
    fail(Failure::TooLarge);
    return;
  }
  m_state = State::Downloading;
  emit stepStarted(kDownloadingTitle);
  m_picture.clear();
  // The size is capped above: the whole picture's room at once, not per packet.
  m_picture.reserve(qsizetype(reply.size));
  // The cap of 4194304 bytes keeps this cast within range.
  m_bytesLeft = qint32(reply.size);
  m_packetCount = reply.count;
  m_packetNumber = 1;
  emit packetProgress(m_packetNumber, m_packetCount);
  m_triggers.startTimer(kPacketTicks);
  ApdPicDataPacket->PacketSize = camera::firstDataPacketBytes(reply);
  m_send(camera::packetRequest(quint16(m_packetNumber)));
  ApdPicDataPacket->setEnabled(true);
  // Keeps the packet listening after it fires; later requests set only its size.
  ApdPicDataPacket->AutoEnable = true;
}

// Only this packet and its wait are armed while downloading; the wait starts
// over for the next packet.
void CameraDownload::ApdPicDataPacketPacket(const QByteArray &data) {
  ++m_packetNumber;
  emit packetProgress(m_packetNumber, m_packetCount);
  // The packet's size was set to what is still missing, so no more than
  // announced arrives; the bound holds whatever the camera sends.
  const int payload = int(data.size()) - camera::kPacketOverheadBytes;
  if (const int kept = std::clamp(payload, 0, m_bytesLeft); kept > 0)
    m_picture.append(QByteArrayView(data).sliced(camera::kPayloadOffset, kept));
  // Bytes decide the end, not the packet count. A packet shorter than its overhead counts as
  // nothing.
  m_bytesLeft -= std::max(payload, 0);
  if (m_bytesLeft > 0) {
    ApdPicDataPacket->PacketSize = camera::dataPacketBytes(m_bytesLeft);
    m_send(camera::packetRequest(quint16(m_packetNumber)));
    ApdPicDataPacket->AutoEnable = true;
    m_triggers.startTimer(kPacketTicks);
    return;
  }
  removeWaits();
  ApdPicDataPacket->AutoEnable = false;
  m_state = State::Open;
  emit pictureComplete(m_picture);
}

} // namespace qrl
