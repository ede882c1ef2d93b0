#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QTest>

#include <functional>

// A flowing line the way a UART hands it on, a few dozen bytes every 5 ms:
// what was written and how long the writing took. The event loop turns
// between the pieces, as it would for a live line.
struct FlowingLine {
  QByteArray sent;
  qint64 ms = 0;

  static FlowingLine write(const std::function<void(const QByteArray &)> &writePiece) {
    FlowingLine flow;
    QElapsedTimer flowing;
    flowing.start();
    for (int piece = 0; piece < 200; ++piece) {
      const QByteArray bytes =
          QByteArray::number(piece).rightJustified(4, '0') + QByteArray(54, 'x');
      writePiece(bytes);
      flow.sent += bytes;
      QTest::qWait(5);
    }
    flow.ms = flowing.elapsed();
    return flow;
  }
  // Late: at most the reads of a port that rests 20 ms after each one; else
  // more than that, one a piece or so.
  bool readAsExpected(int reads, bool late) const {
    const qint64 held = ms / 20 + 2;
    return late ? reads <= held : reads > held;
  }
  QString describe(int reads) const {
    return QStringLiteral("%1 reads in %2 ms").arg(reads).arg(ms);
  }
};
