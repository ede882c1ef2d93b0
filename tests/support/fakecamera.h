#pragma once

#include "fakelogger.h"

#include "platform/ticks.h"

#include <QByteArray>
#include <QtGlobal>

// The camera behind a logger's pass-through, as a test plays it: the bytes it
// sends and the requests it expects, written out by hand.
namespace fakecamera {

inline const QByteArray kCameraOn("\x01\x81\x04", 3);
inline const QByteArray kSub("\x1a", 1);

inline QByteArray le16(int value) {
  QByteArray bytes;
  bytes.append(char(value & 0xFF));
  bytes.append(char((value >> 8) & 0xFF));
  return bytes;
}

// Take-picture command for a resolution code, as the camera must receive it.
inline QByteArray takePicture(char code) { return QByteArray("UH\0", 3) + code + "\xE0\x01#"; }

inline QByteArray request(int number) { return QByteArray("UE\0", 3) + le16(number) + '#'; }

inline QByteArray sizeReply(quint32 size, int count, const char *start = "UR") {
  return QByteArray(start) + '3' + le16(int(size & 0xFFFF)) + le16(int(size >> 16)) + le16(count) +
         '#';
}

// "UF", five bytes of the camera's own, the payload, two more of its own.
inline QByteArray dataPacket(int number, const QByteArray &payload, const char *start = "UF") {
  return QByteArray(start) + '\0' + le16(number) + le16(int(payload.size())) + payload + "~#";
}

inline int packetCount(qsizetype size) { return int((size + 479) / 480); }

// Plays the camera on a FakeLogger's socket, checking what arrives in order.
struct Player {
  FakeLogger &logger;
  qsizetype seen = 0; // bytes of logger.received already checked

  // The next bytes that arrive are exactly these.
  bool expect(const QByteArray &bytes) {
    if (!logger.waitFor(seen + bytes.size()))
      return false;
    const QByteArray got = logger.received.mid(seen, bytes.size());
    seen += bytes.size();
    if (got != bytes)
      qWarning("logger got %s, expected %s", got.toHex().constData(), bytes.toHex().constData());
    return got == bytes;
  }
  // Nothing more arrives within `count` ticks.
  bool quietFor(int count) {
    logger.drain(int(qrl::ticks(count).count()));
    return logger.received.size() == seen;
  }
  // Sends the size reply for `jpeg`, then answers each request in turn; with
  // `stopBefore`, that packet's request is the last thing taken, unanswered.
  bool serve(const QByteArray &jpeg, int stopBefore = 0) {
    const int count = packetCount(jpeg.size());
    logger.write(sizeReply(quint32(jpeg.size()), count));
    for (int n = 1; n <= count && n != stopBefore; ++n) {
      if (!expect(request(n)))
        return false;
      logger.write(dataPacket(n, jpeg.mid((n - 1) * 480, 480)));
    }
    return stopBefore == 0 || expect(request(stopBefore));
  }
};

} // namespace fakecamera
