#pragma once

#include "ymodem/ymodemengine.h"

#include <QByteArray>
#include <QList>
#include <QObject>

// One YMODEM engine with a fake clock: what it sends piles up in `out`, the
// wait it asked for is kept in `pendingWait`, its ends are recorded. `Engine`
// may be a test's own engine whose file reads fail.
template <class Engine = qrl::YmodemEngine> struct EngineSideOf {
  Engine engine;
  QByteArray out;
  QByteArray allOut;
  int pendingWait = 0;
  // The short pause before an answer to a 'C' is pending.
  bool settling = false;
  QList<int> errors;
  QList<int> finishes;
  // Runs inside protocolError(), as the session's handler would.
  bool cancelOnError = false;

  EngineSideOf() {
    QObject::connect(&engine, &qrl::YmodemEngine::output, [this](const QByteArray &bytes) {
      out += bytes;
      allOut += bytes;
    });
    QObject::connect(&engine, &qrl::YmodemEngine::waitRequested, [this](int ticks) {
      pendingWait = ticks;
      settling = false;
    });
    QObject::connect(&engine, &qrl::YmodemEngine::settleRequested, [this] {
      pendingWait = 1;
      settling = true;
    });
    QObject::connect(&engine, &qrl::YmodemEngine::protocolError, [this](int code) {
      errors << code;
      if (cancelOnError)
        engine.cancel();
    });
    QObject::connect(&engine, &qrl::YmodemEngine::protocolFinish,
                     [this](int code) { finishes << code; });
  }

  QByteArray take() { return std::exchange(out, {}); }

  // Feeds `bytes` in pieces of `chunk` bytes (0: all at once).
  void feed(const QByteArray &bytes, int chunk = 0) {
    if (chunk <= 0)
      chunk = int(bytes.size()) + 1;
    for (qsizetype at = 0; at < bytes.size(); at += chunk)
      engine.receive(
          QByteArrayView(bytes).sliced(at, std::min<qsizetype>(chunk, bytes.size() - at)));
  }

  // The fake clock: the wait asked for has passed.
  void expire() {
    pendingWait = 0;
    settling = false;
    engine.timeout();
  }
};

using EngineSide = EngineSideOf<>;

// Two engines joined back to back until both have ended (or `rounds` runs out).
inline void runPair(EngineSide &a, EngineSide &b, int chunk = 0, int rounds = 100000) {
  while (rounds-- > 0 && (a.engine.inProgress() || b.engine.inProgress())) {
    const QByteArray toB = a.take();
    const QByteArray toA = b.take();
    if (toB.isEmpty() && toA.isEmpty()) {
      // Nobody speaks: time passes for whoever waits.
      if (a.engine.inProgress() && a.pendingWait > 0)
        a.expire();
      else if (b.engine.inProgress() && b.pendingWait > 0)
        b.expire();
      else
        break;
      continue;
    }
    b.feed(toB, chunk);
    a.feed(toA, chunk);
  }
}

// A YMODEM frame as a sender puts it on the wire.
inline QByteArray ymodemFrame(quint8 number, const QByteArray &data, int blockSize) {
  QByteArray block = data.left(blockSize);
  block.append(QByteArray(blockSize - block.size(), number == 0 ? '\0' : '\x1a'));
  QByteArray frame;
  frame.append(blockSize == 128 ? '\x01' : '\x02');
  frame.append(char(number));
  frame.append(char(~number));
  frame.append(block);
  const quint16 crc = qrl::ymodemCrc(block.constData(), int(block.size()));
  frame.append(char(crc >> 8));
  frame.append(char(crc & 0xFF));
  return frame;
}
