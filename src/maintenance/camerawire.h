#pragma once

#include <QByteArray>
#include <QtGlobal>

namespace qrl::camera {

// The camera behind the logger's pass-through: what goes to it and what comes
// back. Numbers on the wire are little-endian.

// Full data packets carry this many picture bytes; the take-picture command
// asks for it.
constexpr int kPayloadBytes = 480;
// "UF", five bytes of the camera's own, the payload, two more of its own.
constexpr int kPacketOverheadBytes = 9;
constexpr int kPayloadOffset = 7;
constexpr int kSizeReplyBytes = 10;
// The largest picture of this camera family (1280 x 1024) is about 1.3 MB; a
// size reply beyond this is refused rather than believed.
constexpr quint32 kMaxPictureBytes = 4 * 1024 * 1024;

constexpr char kSub = 0x1A;

// Opens the logger's pass-through to the camera; the logger answers ACK or NAK.
QByteArray cameraOnCommand();

// The resolution byte for a camera size (the picture's height in lines).
char resolutionCode(int cameraSize);
QByteArray takePictureCommand(int cameraSize);
// Packets are numbered from 1.
QByteArray packetRequest(quint16 number);

struct SizeReply {
  quint32 size = 0;  // picture bytes
  quint16 count = 0; // data packets
};
// `packet` is the whole 10-byte reply, "UR" included.
SizeReply parseSizeReply(const QByteArray &packet);

// Length of the next data packet while `bytesLeft` picture bytes are missing.
int dataPacketBytes(qint64 bytesLeft);
// Length of the first data packet: a picture announced in fewer than two
// packets comes whole.
int firstDataPacketBytes(const SizeReply &reply);

} // namespace qrl::camera
