/*
 * Feeds byte streams to TriggerSet, whole and cut into pieces, and checks which handles fire, how
 * often and in what order. Data triggers match across receive() calls and timer triggers count
 * ticks; both report through the triggered signal with their kind and handle. The later tests act
 * from inside a handler (removing, adding, receiving again, throwing), because a signal goes out
 * in the middle of a stream and the set must stay consistent there. Each test makes its own
 * TriggerSet, and the tick length is the one setting they share.
 */
#include "comms/porterror.h"
#include "comms/triggers.h"
#include "platform/ticks.h"

#include <QSignalSpy>
#include <QTest>

#include <functional>
#include <memory>

#include "streamcuts.h"

using namespace qrl;

namespace {

// Shows where a failing stream was cut: 01 06 04 cut after its first byte gives "01|0604".
QString describe(const QList<QByteArray> &reads) {
  QStringList parts;
  for (const QByteArray &r : reads)
    parts << QString::fromLatin1(r.toHex());
  return parts.join(QLatin1Char('|'));
}

} // namespace

class TstTriggers : public QObject {
  Q_OBJECT
private slots:
  // The timer tests shorten the tick for the whole process. Resetting it on both sides keeps that
  // from reaching another test, even when one fails halfway.
  void init() { setTickLength(kDefaultTick); }
  void cleanup() { setTickLength(kDefaultTick); }

  void matchesAcrossEveryCut_data() {
    QTest::addColumn<QByteArray>("pattern");
    QTest::addColumn<bool>("ignoreCase");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("expected");
    const QByteArray ack("\x01\x06\x04", 3);
    QTest::newRow("ack in noise") << ack << true << QByteArray("xy\x01\x06\x04z", 6) << 1;
    // The second 01 breaks the match begun by the first but must itself count as a new beginning.
    QTest::newRow("false start") << ack << true << QByteArray("\x01\x01\x06\x04", 4) << 1;
    QTest::newRow("false start after partial")
        << ack << true << QByteArray("\x01\x06\x01\x06\x04", 5) << 1;
    QTest::newRow("every occurrence") << ack << true << (ack + "-" + ack + ack) << 3;
    // Matches begin at offsets 0, 1 and 2: after a hit the matcher keeps the part that can start
    // the next one.
    QTest::newRow("overlapping") << QByteArray("aa") << false << QByteArray("aaaa") << 3;
    // After "aabaa" the input has b where the pattern wants a. The matcher must fall back to the
    // two matched bytes "aa", not to zero, to find the occurrence at offset 3.
    QTest::newRow("kmp fallback") << QByteArray("aabaaab") << false << QByteArray("aabaabaaab")
                                  << 1;
    QTest::newRow("lower case reply")
        << QByteArray("LINK_ESTABLISHED") << true << QByteArray("..link_established\r\n") << 1;
    QTest::newRow("mixed case pattern")
        << QByteArray("Link_Established") << true << QByteArray("LINK_ESTABLISHED") << 1;
    QTest::newRow("case kept") << QByteArray("LINK_ESTABLISHED") << false
                               << QByteArray("link_established") << 0;
    // The two bytes differ by 0x20, as ASCII letters of either case do, but folding stops at
    // ASCII, so the first one does not match.
    QTest::newRow("high bytes do not fold")
        << QByteArray("\xe5") << true << QByteArray("\xc5\xe5") << 1;
    // Long enough for the wide idle scan, with near misses on both sides of a 16-byte step.
    QTest::newRow("long noise") << QByteArray("LINK_ESTABLISHED") << true
                                << (QByteArray(13, 'l') + "LINK_ESTABLISHEx l" +
                                    QByteArray(17, '.') + "link_ESTABLISHED" + QByteArray(20, 'L') +
                                    "LINK_ESTABLISHED")
                                << 2;
    // The longest pattern allowed; 22 bytes hold it at offsets 0 and 1.
    QTest::newRow("21 bytes") << QByteArray(21, 'q') << true << QByteArray(22, 'Q') << 2;
  }
  void matchesAcrossEveryCut() {
    QFETCH(QByteArray, pattern);
    QFETCH(bool, ignoreCase);
    QFETCH(QByteArray, input);
    QFETCH(int, expected);
    for (const QList<QByteArray> &reads : cuts(input)) {
      // A new set for each cut, so no half match carries over from the last one.
      TriggerSet set;
      const quint16 h = set.AddDataTrigger(pattern, ignoreCase);
      QSignalSpy spy(&set, &TriggerSet::triggered);
      for (const QByteArray &r : reads)
        set.receive(r);
      QVERIFY2(spy.size() == expected, qPrintable(describe(reads)));
      // Argument 0 is the kind, argument 1 the handle.
      for (const QList<QVariant> &ev : spy) {
        QCOMPARE(ev.at(0).value<TriggerKind>(), TriggerKind::Data);
        QCOMPARE(ev.at(1).value<quint16>(), h);
      }
    }
  }

  // Past the sizes the fast paths are built for: many first bytes, many triggers.
  void manyTriggers_data() {
    QTest::addColumn<int>("count");
    QTest::newRow("20") << 20;
    QTest::newRow("70") << 70;
  }
  void manyTriggers() {
    QFETCH(int, count);
    QByteArray input;
    QList<QByteArray> patterns;
    for (int i = 0; i < count; ++i) {
      // Every pattern has its own first byte: number 0 is "!#0;" and number 69 is "f#69;".
      patterns << QByteArray(1, char('!' + i)) + "#" + QByteArray::number(i) + ";";
      // Puts a broken start before each real one, such as "!#~!#0;", so a match on the first two
      // bytes alone would show as an extra event.
      input += patterns.last().left(2) + "~" + patterns.last();
    }
    // Once in a single read and once in one of the cuts.
    for (const QList<QByteArray> &reads :
         {QList<QByteArray>{input}, cuts(input).at(input.size() / 2)}) {
      TriggerSet set;
      QList<quint16> handles, fired;
      for (const QByteArray &pat : patterns)
        handles << set.AddDataTrigger(pat, false);
      connect(&set, &TriggerSet::triggered, this, [&](TriggerKind, quint16 h) { fired << h; });
      for (const QByteArray &r : reads)
        set.receive(r);
      // The input holds the patterns in the order they were added, so equal lists mean that each
      // fired once and in stream order.
      QCOMPARE(fired, handles);
    }
  }

  // Lengths from 1 to 21 are accepted; both neighbours of that range throw PortError.
  void lengthLimits_data() {
    QTest::addColumn<int>("length");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("empty") << 0 << false;
    QTest::newRow("one") << 1 << true;
    QTest::newRow("21") << 21 << true;
    QTest::newRow("22") << 22 << false;
  }
  void lengthLimits() {
    QFETCH(int, length);
    QFETCH(bool, accepted);
    TriggerSet set;
    bool threw = false;
    try {
      // 0 is not a valid handle, so callers can use it for "none", as
      // addInsideHandlerSeesOnlyLaterBytes() does.
      QVERIFY(set.AddDataTrigger(QByteArray(length, 'x'), false) != 0);
    } catch (const PortError &) {
      threw = true;
    }
    QCOMPARE(threw, !accepted);
  }

  void handlesAreDistinctAndNotReusedAtOnce() {
    TriggerSet set;
    const quint16 a = set.AddDataTrigger("A", false);
    const quint16 b = set.AddTimerTrigger();
    const quint16 c = set.AddDataTrigger("C", false);
    QVERIFY(a && b && c);
    QVERIFY(a != b && b != c && a != c);
    set.RemoveTrigger(b);
    const quint16 d = set.AddTimerTrigger();
    // The number of b is free again but not handed out next, so a stale copy of it does not refer
    // to the new trigger.
    QVERIFY(d != a && d != b && d != c);
    set.RemoveTrigger(4711); // unknown: ignored
  }

  void severalFireInOrderAdded() {
    TriggerSet set;
    const quint16 ab = set.AddDataTrigger("AB", false);
    const quint16 b = set.AddDataTrigger("B", false);
    QList<quint16> order;
    connect(&set, &TriggerSet::triggered, this, [&](TriggerKind, quint16 h) { order << h; });
    // Both patterns end on the same byte, so the order of adding decides between them.
    set.receive("xABx");
    QCOMPARE(order, (QList<quint16>{ab, b}));
  }

  void timerFiresOnceAfterShortTicks() {
    setTickLength(std::chrono::milliseconds{1});
    TriggerSet set;
    const quint16 h = set.AddTimerTrigger();
    const quint16 stopped = set.AddTimerTrigger();
    const quint16 later = set.AddTimerTrigger();
    QSignalSpy spy(&set, &TriggerSet::triggered);
    set.SetTimerTrigger(h, 3, true);
    set.SetTimerTrigger(stopped, 2, true);
    // False as the last argument disarms the timer but keeps its handle.
    set.SetTimerTrigger(stopped, 2, false);
    // Also serves as the clock: by tick 40 a repeating h, due every 3 ticks, or the stopped timer
    // would have added events, so a count of two ending in this handle rules both out.
    set.SetTimerTrigger(later, 40, true);
    QTRY_VERIFY_WITH_TIMEOUT(spy.size() == 2, 5000);
    QCOMPARE(spy.at(0).at(0).value<TriggerKind>(), TriggerKind::Timer);
    QCOMPARE(spy.at(0).at(1).value<quint16>(), h);
    QCOMPARE(spy.at(1).at(1).value<quint16>(), later); // one-shot, and the stopped one is silent
    // Re-arming the same handle starts it again.
    set.SetTimerTrigger(h, 1, true);
    QVERIFY(spy.wait(5000));
    QCOMPARE(spy.last().at(1).value<quint16>(), h);
  }

  void removedTimerNeverFires() {
    setTickLength(std::chrono::milliseconds{1});
    TriggerSet set;
    const quint16 gone = set.AddTimerTrigger();
    const quint16 ref = set.AddTimerTrigger();
    QSignalSpy spy(&set, &TriggerSet::triggered);
    set.SetTimerTrigger(gone, 1, true);
    set.RemoveTrigger(gone);
    // The removed timer was due after 1 tick, so the 20 ticks of this one leave it ample time to
    // fire wrongly.
    set.SetTimerTrigger(ref, 20, true);
    QVERIFY(spy.wait(5000));
    QCOMPARE(spy.size(), 1);
    QCOMPARE(spy.at(0).at(1).value<quint16>(), ref);
    // Arming a removed handle throws, whereas RemoveTrigger() ignores one it does not know.
    QVERIFY_THROWS_EXCEPTION(PortError, set.SetTimerTrigger(gone, 1, true));
  }

  void removeInsideHandler() {
    TriggerSet set;
    const quint16 first = set.AddDataTrigger("OK", false);
    const quint16 twin = set.AddDataTrigger("OK", false);
    QList<quint16> seen;
    connect(&set, &TriggerSet::triggered, this, [&](TriggerKind, quint16 h) {
      seen << h;
      if (h == first) {
        // The twin matches on the same byte and is next in turn; removed here, it must stay silent
        // even for the match already found.
        set.RemoveTrigger(twin);
        set.RemoveTrigger(first);
      }
    });
    // The second OK in this read arrives after both removals, so the change has to apply within
    // the same call.
    set.receive("OKOK");
    set.receive("OK");
    QCOMPARE(seen, QList<quint16>{first});
  }

  void addInsideHandlerSeesOnlyLaterBytes() {
    TriggerSet set;
    const quint16 go = set.AddDataTrigger("GO", false);
    quint16 added = 0;
    int addedFired = 0;
    connect(&set, &TriggerSet::triggered, this, [&](TriggerKind, quint16 h) {
      if (h == go && !added)
        added = set.AddDataTrigger("XGOX", false);
      else if (h == added)
        ++addedFired;
    });
    // GO completes at the third byte, where the new trigger is added. The X behind it would finish
    // XGOX if earlier bytes counted, so one hit means that only the second XGOX matched.
    set.receive("XGOX XGOX");
    QCOMPARE(addedFired, 1);
  }

  // A handler that makes the port read again (a modal box, ProcessCommunications)
  // must not reorder the stream.
  void nestedReceiveKeepsOrder() {
    TriggerSet set;
    const quint16 a = set.AddDataTrigger("A1", false);
    const quint16 b = set.AddDataTrigger("B1", false);
    const quint16 c = set.AddDataTrigger("C1", false);
    QList<quint16> order;
    connect(&set, &TriggerSet::triggered, this, [&](TriggerKind, quint16 h) {
      order << h;
      // B1 is still unmatched at this point. The nested bytes have to queue behind it; matching
      // them at once would give a, c, b.
      if (h == a)
        set.receive("C1");
    });
    set.receive("A1B1");
    QCOMPARE(order, (QList<quint16>{a, b, c}));
  }

  // A handler that throws must not lose the bytes behind it.
  void throwingHandlerLosesNothing() {
    TriggerSet set;
    const quint16 a = set.AddDataTrigger("A1", false);
    const quint16 b = set.AddDataTrigger("B1", false);
    QList<quint16> order;
    connect(&set, &TriggerSet::triggered, this, [&](TriggerKind, quint16 h) {
      order << h;
      // The size check limits the throw to the first event, so the last A1 below is received
      // normally.
      if (h == a && order.size() == 1)
        throw PortError(QStringLiteral("closed"));
    });
    {
      // Destroyed before the rest is matched, so the set has to keep B1 itself and not point into
      // the caller's buffer.
      const QByteArray transient("A1B1");
      QVERIFY_THROWS_EXCEPTION(PortError, set.receive(transient));
    }
    // No further receive() is made before this: the bytes left over must be matched from the event
    // loop.
    QTRY_COMPARE_WITH_TIMEOUT(order, (QList<quint16>{a, b}), 5000);
    set.receive("A1");
    QCOMPARE(order, (QList<quint16>{a, b, a}));
  }

  // Before each handler runs, the caller hears how far the bytes are matched.
  void reachedBeforeEachEvent() {
    TriggerSet set;
    const quint16 a = set.AddDataTrigger("A1", false);
    const quint16 b = set.AddDataTrigger("B1", false);
    QStringList log;
    connect(&set, &TriggerSet::triggered, this, [&](TriggerKind, quint16 h) {
      log << (h == a ? "a" : h == b ? "b" : "?");
    });
    const std::function<void(qsizetype)> reached = [&](qsizetype n) { log << QString::number(n); };
    set.receive("xxA1yyB1zz", reached);
    // Each count runs to the end of the match: "xxA1" is 4 and "xxA1yyB1" is 8. The trailing zz
    // completes nothing and is not reported.
    QCOMPARE(log, (QStringList{"4", "a", "8", "b"}));
    log.clear();
    set.receive("B1", reached);
    // Counting starts again with each receive(), hence 2 and not 12.
    QCOMPARE(log, (QStringList{"2", "b"}));
  }

  void reopenForgetsPartialMatch() {
    TriggerSet set;
    set.AddDataTrigger("ABC", false);
    QSignalSpy spy(&set, &TriggerSet::triggered);
    set.setPortOpen(true);
    set.receive("AB");
    set.setPortOpen(false);
    set.setPortOpen(true);
    // The port is open again, so the silence comes from the dropped "AB" and not from a closed
    // port.
    set.receive("C");
    QCOMPARE(spy.size(), 0);
  }
};

QTEST_GUILESS_MAIN(TstTriggers)
#include "tst_triggers.moc"
