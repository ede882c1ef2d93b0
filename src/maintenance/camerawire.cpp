/*
 * Builds the camera's commands and works out reply contents and packet lengths, keeping no state.
 * Numbers are assembled byte by byte, so the host's byte order does not matter.
 */
#include "maintenance/camerawire.h"

#include <algorithm>

namespace qrl::camera {
namespace {

// Low byte first: 480 (0x01E0) goes out as E0 01.
void putLe16(QByteArray &out, quint16 value) {
  out.append(char(value & 0xFF));
  out.append(char(value >> 8));
}

quint32 le(const QByteArray &bytes, int offset, int count) {
  quint32 value = 0;
  for (int i = count - 1; i >= 0; --i)
    value = (value << 8) | quint8(bytes.at(offset + i));
  return value;
}

} // namespace

QByteArray cameraOnCommand() { return QByteArray("\x01\x81\x04", 3); }

char resolutionCode(int cameraSize) {
  if (cameraSize <= 128)
    return '1';
  if (cameraSize <= 240)
    return '2';
  if (cameraSize < 1024)
    return '3';
  return '4';
}

QByteArray takePictureCommand(int cameraSize) {
  QByteArray command("UH");
  command.append('\0');
  command.append(resolutionCode(cameraSize));
  putLe16(command, kPayloadBytes);
  command.append('#');
  return command;
}

// Thousands of these go out per picture: one allocation each.
QByteArray packetRequest(quint16 number) {
  const char request[] = {'U', 'E', '\0', char(number & 0xFF), char(number >> 8), '#'};
  return QByteArray(request, sizeof request);
}

SizeReply parseSizeReply(const QByteArray &packet) {
  // A short reply gives size 0 and count 0 instead of reading past its end.
  if (packet.size() < kSizeReplyBytes)
    return {};
  return {le(packet, 3, 4), quint16(le(packet, 7, 2))};
}

int dataPacketBytes(qint64 bytesLeft) {
  return int(std::clamp<qint64>(bytesLeft, 0, kPayloadBytes)) + kPacketOverheadBytes;
}

int firstDataPacketBytes(const SizeReply &reply) {
  if (reply.count > 1)
    return dataPacketBytes(reply.size);
  // A lone packet may exceed the usual payload: 600 bytes with count 1 give 609, where
  // dataPacketBytes() would give 489.
  return int(std::min<qint64>(reply.size, kMaxPictureBytes)) + kPacketOverheadBytes;
}

} // namespace qrl::camera
