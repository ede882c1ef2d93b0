/*
 * Feeds byte strings to data packets and triggers that share one trigger set, and compares what
 * their handlers receive and in which order. A packet waits for its start string, collects until
 * its end condition is met, delivers, and watches again while AutoEnable is set. While one packet
 * collects, the other packets see none of its bytes, but the triggers still do. Handlers run in
 * the middle of a read, so many cases check that a change made in one already holds for the next
 * byte. The last cases destroy the set or port before the packets that use it.
 */
#include "comms/datapacket.h"
#include "comms/port.h"
#include "comms/triggers.h"
#include "platform/ticks.h"

#include <QSignalSpy>
#include <QTest>

#include <functional>
#include <memory>

#include "streamcuts.h"

using namespace qrl;

namespace {

// A session's packets on one trigger set, recording deliveries as "name:data".
struct Rig {
  // Declared before the packets, so it is destroyed after them.
  TriggerSet set;
  QStringList log;
  std::vector<std::unique_ptr<TApdDataPacket>> packets;

  // Packets are armed only while the port is open.
  Rig() { set.setPortOpen(true); }

  // The rig owns the packet; the returned pointer stays good as the list grows, since only the
  // unique_ptr moves. The order of calls is the order of registration, which settles ties. Callers
  // may still change options after this, as long as no bytes have been received.
  TApdDataPacket *add(const QString &name, const QByteArray &start, int endCond,
                      const QByteArray &end = {}, int size = 0) {
    auto p = std::make_unique<TApdDataPacket>(set);
    p->StartString = start;
    p->EndCond = endCond;
    p->EndString = end;
    p->PacketSize = size;
    QObject::connect(p.get(), &TApdDataPacket::OnStringPacket, &set,
                     [this, name](const QByteArray &d) {
                       log << name + QLatin1Char(':') + QString::fromLatin1(d);
                     });
    p->setEnabled(true);
    packets.push_back(std::move(p));
    return packets.back().get();
  }

  // The logger-state packets every session window carries.
  void loggerState() {
    add("version", "Logger Version", ecString, "Build")->IncludeStrings = false;
    // With ecNone the packet completes at its start string, so the "Build" given here never plays
    // a part.
    add("config", "[0]", ecNone, "Build");
    add("running", "Running", ecNone, "Build");
    add("sn", "SN=", ecString, "\r")->IncludeStrings = false;
  }
};

} // namespace

class TstDataPacket : public QObject {
  Q_OBJECT
private slots:
  // The tick length is shared by the whole program and one case shortens it; resetting it on both
  // sides keeps a failed case from affecting the next.
  void init() { setTickLength(kDefaultTick); }
  void cleanup() { setTickLength(kDefaultTick); }

  void loggerTextAtEveryCut_data() {
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QStringList>("expected");
    // Only the two strings are cut off; the blanks around 1.9 remain.
    QTest::newRow("version") << QByteArray("Logger Version 1.9 Build 77\r\n")
                             << QStringList{"version: 1.9 "};
    // Full of starts that break off, such as "RUNNIN " and "[1]". Of the 21 r's in a row the match
    // must begin at the last, the capital one, as the delivered text shows.
    QTest::newRow("long line") << (QByteArray(15, 's') + "RUNNIN [ [1] sn SN=\r" +
                                   QByteArray(20, 'r') + "Running" + QByteArray(9, 'u'))
                               << QStringList{"sn:", "running:Running"};
    // Matching ignores case, while the delivered text keeps the letters as they came.
    QTest::newRow("capitals") << QByteArray("LOGGER VERSION 2.0 BUILD")
                              << QStringList{"version: 2.0 "};
    QTest::newRow("mode texts as received")
        << QByteArray("[0] x running") << QStringList{"config:[0]", "running:running"};
    QTest::newRow("back to back") << QByteArray("[0][0]")
                                  << QStringList{"config:[0]", "config:[0]"};
    // The second S must still count as a possible start after the first one fails.
    QTest::newRow("sn with false start") << QByteArray("SSN SN=4711\r") << QStringList{"sn:4711"};
    QTest::newRow("empty sn") << QByteArray("sn=\r") << QStringList{"sn:"};
    // While the version line collects, the mode texts inside it are not packets.
    QTest::newRow("exclusive") << QByteArray("Logger Version [0] Running Build[0]")
                               << QStringList{"version: [0] Running ", "config:[0]"};
    QTest::newRow("two sn texts") << QByteArray("SN=12\rSN=34\r") << QStringList{"sn:12", "sn:34"};
  }
  void loggerTextAtEveryCut() {
    QFETCH(QByteArray, input);
    QFETCH(QStringList, expected);
    // Each split gets a new rig, so half a match cannot carry over into the next split.
    for (const QList<QByteArray> &reads : cuts(input)) {
      Rig rig;
      rig.loggerState();
      for (const QByteArray &r : reads)
        rig.set.receive(r);
      QCOMPARE(rig.log, expected);
    }
  }

  void includeStrings_data() {
    QTest::addColumn<int>("endCond");
    QTest::addColumn<bool>("include");
    QTest::addColumn<QString>("expected");
    QTest::newRow("end string, whole") << int(ecString) << true << "p:SN=42\r";
    QTest::newRow("end string, inner") << int(ecString) << false << "p:42";
    // The size counts the start string: 4 bytes are "SN=4", which leaves "4" without it.
    QTest::newRow("size, whole") << int(ecPacketSize) << true << "p:SN=4";
    QTest::newRow("size, inner") << int(ecPacketSize) << false << "p:4";
    QTest::newRow("start only, inner") << int(ecNone) << false << "p:";
    // Whichever end comes first.
    QTest::newRow("string or size") << int(ecString | ecPacketSize) << true << "p:SN=4";
  }
  void includeStrings() {
    QFETCH(int, endCond);
    QFETCH(bool, include);
    QFETCH(QString, expected);
    Rig rig;
    rig.add("p", "SN=", endCond, "\r", 4)->IncludeStrings = include;
    rig.packets[0]->AutoEnable = false;
    rig.set.receive("xxSN=42\r");
    QCOMPARE(rig.log, QStringList{expected});
  }

  // The camera download: the handler sets the next packet's size; several
  // packets arriving in one read must each get the size meant for them.
  void sizePacketsWithHandlerChangingSize() {
    // 2 + 5 + 480 + 2 = 489 bytes, the first size; the next one has 2 + 5 + 40 + 2 = 49.
    const QByteArray first = "UF" + QByteArray(5, 'h') + QByteArray(480, 'a') + "tt";
    const QByteArray last = "uf" + QByteArray(5, 'h') + QByteArray(40, 'b') + "tt";
    const QByteArray input = first + last + "UFxx";
    // The cuts fall before, inside and after the first start string, then one byte short of the
    // first packet, at its end and one past it, and last inside the second packet.
    for (qsizetype cut : {qsizetype(0), qsizetype(1), qsizetype(2), qsizetype(488), qsizetype(489),
                          qsizetype(490), qsizetype(530)}) {
      TriggerSet set;
      set.setPortOpen(true);
      TApdDataPacket pic(set);
      pic.StartString = "UF";
      pic.EndCond = ecPacketSize;
      pic.PacketSize = 489;
      QList<QByteArray> got;
      connect(&pic, &TApdDataPacket::OnPacket, this, [&](const QByteArray &d) {
        got << d;
        // This must hold before the next byte is looked at: a second packet still sized 489 would
        // never fill from the 53 bytes left.
        pic.PacketSize = 49;
        pic.AutoEnable = got.size() < 2;
      });
      pic.setEnabled(true);
      set.receive(QByteArrayView(input).first(cut));
      set.receive(QByteArrayView(input).sliced(cut));
      QCOMPARE(got.size(), 2);
      QCOMPARE(got[0], first);
      QCOMPARE(got[1], last);
      QVERIFY(!pic.enabled()); // re-arming switched off after the last one
    }
  }

  // The start string is never cut to fit: size 1 still delivers both of its bytes.
  void sizeNoLargerThanStartCompletesAtStart() {
    Rig rig;
    rig.add("s", "UR", ecPacketSize, {}, 1);
    rig.set.receive("xURy");
    QCOMPARE(rig.log, QStringList{"s:UR"});
  }

  void autoEnableOffStaysDisarmed() {
    Rig rig;
    TApdDataPacket *p = rig.add("sn", "SN=", ecString, "\r");
    p->IncludeStrings = false;
    // The session keeps the first non-empty serial number only.
    connect(p, &TApdDataPacket::OnStringPacket, this,
            [p](const QByteArray &d) { p->AutoEnable = d.isEmpty(); });
    // The empty number leaves AutoEnable on, 7 turns it off, and 8 passes unseen.
    rig.set.receive("SN=\rSN=7\rSN=8\r");
    QCOMPARE(rig.log, (QStringList{"sn:", "sn:7"}));
    QVERIFY(!p->enabled());
    p->setEnabled(true);
    rig.set.receive("SN=9\r");
    QCOMPARE(rig.log.last(), QStringLiteral("sn:9"));
  }

  // Re-arming comes after the handler and overrides its setEnabled(false). A handler that wants
  // its packet to stay off has to clear AutoEnable instead.
  void disabledInHandlerButAutoEnableRearms() {
    Rig rig;
    TApdDataPacket *p = rig.add("p", "[0]", ecNone);
    connect(p, &TApdDataPacket::OnPacket, this, [p] { p->setEnabled(false); });
    rig.set.receive("[0][0]");
    QCOMPARE(rig.log.size(), 2);
    QVERIFY(p->enabled());
  }

  void timeOutDropsAndDisarms() {
    // Ticks of a millisecond keep the wait short: the packet's 3 run out well before the timer's
    // 30.
    setTickLength(std::chrono::milliseconds{1});
    Rig rig;
    TApdDataPacket *sn = rig.add("sn", "SN=", ecString, "\r");
    sn->IncludeStrings = false;
    sn->TimeOut = 3;
    rig.add("config", "[0]", ecNone);
    rig.set.receive("SN=12");
    // Wait on a longer timer: by then the packet's time-out has run.
    const quint16 ref = rig.set.AddTimerTrigger();
    QSignalSpy spy(&rig.set, &TriggerSet::triggered);
    rig.set.SetTimerTrigger(ref, 30, true);
    // Waiting here also runs the event loop, without which no timer would fire.
    QVERIFY(spy.wait(5000));
    QVERIFY(!sn->enabled());
    // "34\r" would have completed "SN=12", and "SN=5\r" is a whole packet, but sn is disarmed and
    // takes neither.
    rig.set.receive("34\r[0]SN=5\r");
    QCOMPARE(rig.log, QStringList{"config:[0]"}); // the others watch again
    sn->setEnabled(true);
    rig.set.receive("SN=6\r");
    QCOMPARE(rig.log.last(), QStringLiteral("sn:6"));
  }

  // An end string that never comes must not grow memory without bound.
  void overflowIsDroppedLikeATimeOut() {
    Rig rig;
    TApdDataPacket *sn = rig.add("sn", "SN=", ecString, "\r");
    rig.add("config", "[0]", ecNone);
    rig.set.receive("SN=");
    // Seventeen of these make 1088 KiB, 64 KiB more than 1 MiB.
    const QByteArray flood(64 * 1024, 'z');
    for (int i = 0; i < 17; ++i) // past 1 MiB
      rig.set.receive(flood);
    QVERIFY(!sn->enabled());
    // The carriage return would end the packet if it were still collecting.
    rig.set.receive("\r[0]");
    QCOMPARE(rig.log, QStringList{"config:[0]"});
  }

  void armedOnlyWhilePortOpen() {
    TriggerSet set;
    TApdDataPacket p(set);
    p.StartString = "SN=";
    p.EndCond = ecString;
    p.EndString = "\r";
    QSignalSpy spy(&p, &TApdDataPacket::OnPacket);
    // Enabling is remembered while the port is closed and takes effect when it opens.
    p.setEnabled(true); // port still closed
    set.receive("SN=1\r");
    QCOMPARE(spy.size(), 0);
    set.setPortOpen(true);
    set.receive("SN=2");
    set.setPortOpen(false); // closing drops the half packet
    set.setPortOpen(true);
    // Had the half packet survived, the first delivery would be "SN=23\r".
    set.receive("3\rSN=4\r");
    QCOMPARE(spy.size(), 1);
    QCOMPARE(spy.at(0).at(0).toByteArray(), QByteArray("SN=4\r"));
  }

  void disableWhileCollectingDrops() {
    Rig rig;
    TApdDataPacket *p = rig.add("p", "UF", ecPacketSize, {}, 6);
    rig.set.receive("UFab");
    p->setEnabled(false);
    p->setEnabled(true);
    // With the old bytes kept, "UFab" and "cd" would make six and deliver "UFabcd".
    rig.set.receive("cdUF1234");
    QCOMPARE(rig.log, QStringList{"p:UF1234"});
  }

  void triggersSeeCollectedBytes() {
    Rig rig;
    rig.add("sn", "SN=", ecString, "\r")->IncludeStrings = false;
    const quint16 link = rig.set.AddDataTrigger("LINK_ESTABLISHED", true);
    connect(&rig.set, &TriggerSet::triggered, this, [&](TriggerKind, quint16 h) {
      rig.log << QStringLiteral("trigger:%1").arg(h == link);
    });
    // The trigger matches at the final "d", one byte before the carriage return completes the
    // packet, so its entry comes first.
    rig.set.receive("SN=link_established\rLINK_ESTABLISHED");
    QCOMPARE(rig.log, (QStringList{"trigger:1", "sn:link_established", "trigger:1"}));
  }

  // A packet handler runs before the triggers look at the bytes after it.
  void packetHandlerRunsBeforeLaterTriggers() {
    Rig rig;
    TApdDataPacket *p = rig.add("p", "[0]", ecNone);
    const quint16 t = rig.set.AddDataTrigger("AB", false);
    int fired = 0;
    connect(&rig.set, &TriggerSet::triggered, this, [&] { ++fired; });
    connect(p, &TApdDataPacket::OnPacket, this, [&] { rig.set.RemoveTrigger(t); });
    // All in one read: the first AB fires, the packet's handler removes the trigger, and the
    // second AB finds none.
    rig.set.receive("AB[0]AB");
    QCOMPARE(fired, 1);
  }

  // ... and a trigger handler runs before the packets look at the bytes after it.
  void triggerHandlerRunsBeforeLaterPackets() {
    Rig rig;
    TApdDataPacket *p = rig.add("p", "X", ecNone);
    p->setEnabled(false);
    const quint16 go = rig.set.AddDataTrigger("GO", false);
    connect(&rig.set, &TriggerSet::triggered, this, [&](TriggerKind, quint16 h) {
      if (h == go)
        p->setEnabled(true);
    });
    // The first X passes while the packet is off; GO turns it on in time for the second.
    rig.set.receive("XGOX");
    QCOMPARE(rig.log, QStringList{"p:X"});
  }

  // The others drop their partial starts when one packet takes the stream.
  void othersStartAfresh() {
    for (const QList<QByteArray> &reads : cuts("Running")) {
      Rig rig;
      rig.add("running", "Running", ecNone);
      rig.add("mid", "nni", ecNone);
      for (const QByteArray &r : reads)
        rig.set.receive(r);
      // "nni" completes when "Running" has matched five of its seven letters; that progress is
      // lost, and the remaining "ng" cannot finish it.
      QCOMPARE(rig.log, QStringList{"mid:nni"});
    }
  }

  void manyPackets() {
    Rig rig;
    QStringList expected;
    QByteArray input;
    for (int i = 0; i < 70; ++i) {
      // For i = 0 the start is "!@0" and the input gains "!@-!@0x;": a start that breaks off, then
      // a whole packet around "x". The digits keep starts apart whose letters differ only in case,
      // such as "A@32" and "a@64".
      const QByteArray start = QByteArray(1, char('!' + i)) + "@" + QByteArray::number(i);
      rig.add(QString::number(i), start, ecString, ";")->IncludeStrings = false;
      input += start.left(2) + "-" + start + "x;";
      expected << QString::number(i) + ":x";
    }
    rig.set.receive(input);
    QCOMPARE(rig.log, expected);
  }

  void tieGoesToFirstRegistered() {
    Rig rig;
    rig.add("long", "ABC", ecNone);
    rig.add("short", "BC", ecNone);
    // Both starts end at the C; only the packet added first delivers.
    rig.set.receive("ABC");
    QCOMPARE(rig.log, QStringList{"long:ABC"});
  }

  // How sessions build them: on the port, whose trigger set sees what the port reads.
  void onAPort() {
    auto port = std::make_unique<TApdWinsockPort>();
    TApdDataPacket p(port.get());
    p.StartString = "Running";
    QSignalSpy spy(&p, &TApdDataPacket::OnStringPacket);
    p.setEnabled(true);
    // No connection is made: the set is told that the port is open and is fed by hand.
    port->triggers().setPortOpen(true);
    port->triggers().receive("RUNNING");
    QCOMPARE(spy.size(), 1);
    port.reset(); // the session may drop the port first
    // The packet outlives its port, so disabling it must not reach for the trigger set that went
    // with it.
    p.setEnabled(false);
  }

  // A handler that closes its session window destroys the set, its packets
  // and the port under the dispatcher.
  void handlerDestroysTheSet_data() {
    QTest::addColumn<bool>("packetsToo");
    QTest::newRow("set only") << false;
    QTest::newRow("set and packets") << true;
  }
  void handlerDestroysTheSet() {
    QFETCH(bool, packetsToo);
    auto *set = new TriggerSet;
    set->setPortOpen(true);
    auto *sn = new TApdDataPacket(*set);
    sn->StartString = "SN=";
    sn->EndString = "\r";
    sn->EndCond = ecString;
    auto *other = new TApdDataPacket(*set);
    other->StartString = "Running";
    QStringList seen;
    connect(sn, &TApdDataPacket::OnPacket, this, [&](const QByteArray &data) {
      seen << QString::fromLatin1(data);
      // Runs inside the set's own receive(), which must not touch its members once this handler
      // returns. The pointer is cleared before the delete.
      delete std::exchange(set, nullptr);
      if (packetsToo) {
        delete other;
        other = nullptr;
      }
    });
    // Must stay silent: OnPacket comes first, and its handler has already destroyed the set.
    connect(sn, &TApdDataPacket::OnStringPacket, this,
            [&](const QByteArray &) { seen << QStringLiteral("string"); });
    other->setEnabled(true);
    sn->setEnabled(true);
    // The text after the carriage return leaves the dispatcher bytes to go on with when its set is
    // gone.
    set->receive("SN=42\rRunning");
    QCOMPARE(seen, QStringList{"SN=42\r"});
    sn->setEnabled(false);
    // Already null if the handler deleted it, which makes this a no-op.
    delete other;
    delete sn;
  }

  void packetGoneBeforeSet() {
    auto set = std::make_unique<TriggerSet>();
    TApdDataPacket p(*set);
    p.setEnabled(true);
    // The set goes first here, and the packet has to notice, both for the call below and for its
    // own destructor.
    set.reset();
    p.setEnabled(false); // must not touch the dead set
    QVERIFY(!p.enabled());
  }
};

// Provides an application object without a GUI; the time-out case needs its event loop.
QTEST_GUILESS_MAIN(TstDataPacket)
#include "tst_datapacket.moc"
