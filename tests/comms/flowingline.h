#pragma once

#include "recordingsink.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QIODevice>
#include <QTest>

// The rows of a flowing-line test: a sink that may take bytes late, and one
// that may not.
inline void addFlowingLineRows() {
    QTest::addColumn<bool>("late");
    QTest::newRow("viewers only") << true;
    QTest::newRow("a sink that answers") << false;
}

// A flowing line the way a UART hands it on, a few dozen bytes every 5 ms,
// written by the far end to a port that delivers to `sink`; the event loop
// turns between the pieces, as it would for a live line. Says what went wrong,
// empty when all is well: every byte arrived in order, and the port read the
// line at most once per 20 ms rest (`late`: the sink may take bytes late) or
// far more often (it may not: each piece at once).
inline QString flowThrough(QIODevice &farEnd, RecordingSink &sink, bool late) {
  sink.late = late;
  QByteArray sent;
  QElapsedTimer flowing;
  flowing.start();
  for (int piece = 0; piece < 200; ++piece) {
    const QByteArray bytes = QByteArray::number(piece).rightJustified(4, '0') + QByteArray(54, 'x');
    farEnd.write(bytes);
    sent += bytes;
    QTest::qWait(5);
  }
  const qint64 ms = flowing.elapsed();
  QDeadlineTimer deadline(5000);
  while (sink.bytes.size() < sent.size() && !deadline.hasExpired())
    QTest::qWait(10);
  if (sink.bytes != sent)
    return QStringLiteral("%1 of %2 bytes arrived as sent").arg(sink.bytes.size()).arg(sent.size());
  const qint64 held = ms / 20 + 2;
  if (late ? sink.calls > held : sink.calls <= held)
    return QStringLiteral("%1 reads in %2 ms").arg(sink.calls).arg(ms);
  return {};
}
