#include "comms/port.h"
#include "loggersim.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <sched.h>

#include <cerrno>
#include <cstring>

using namespace qrl;

// A far end that stops answering, on a real TCP link: the test runs in a
// network namespace of its own, so that a firewall rule can cut the link to
// the simulator without touching the machine's own traffic.
class TestPortKeepAlive : public QObject {
  Q_OBJECT
  QProcess m_sim;
  quint16 m_simPort = 0;

  static bool run(const QString &program, const QStringList &arguments, QString &output) {
    QProcess process;
    process.start(program, arguments);
    const bool done = process.waitForFinished(10000);
    output =
        QString::fromLocal8Bit(process.readAllStandardError() + process.readAllStandardOutput());
    return done && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
  }
  static bool nft(const QString &command, QString &output) {
    return run(QStringLiteral("nft"), {command}, output);
  }

  // Every packet of the link is lost from now on, both ways, on arrival: as
  // on a cut line, what is sent counts as sent.
  void cutLink() {
    QString out;
    QVERIFY2(nft(QStringLiteral("add table inet qrlcut; "
                                "add chain inet qrlcut in { type filter hook input priority 0; }; "
                                "add rule inet qrlcut in tcp sport %1 drop; "
                                "add rule inet qrlcut in tcp dport %1 drop")
                     .arg(m_simPort),
                 out),
             qPrintable(out));
  }

  void openPort(TApdWinsockPort &port, int keepAlive) {
    port.deviceLayer = DeviceLayer::dlWinsock;
    port.KeepAlive = keepAlive;
    port.setWsAddress(QStringLiteral("127.0.0.1"));
    port.setWsPort(QString::number(m_simPort));
    QSignalSpy connected(&port, &TApdWinsockPort::OnWsConnect);
    port.Open(true);
    QVERIFY(connected.wait(5000));
  }

  // Writes until the line holds what it was given.
  static void fillUntilHeld(TApdWinsockPort &port) {
    QSignalSpy held(&port, &TApdWinsockPort::lineHeld);
    const QByteArray block(TApdWinsockPort::kBufferBytes, 'x');
    QDeadlineTimer deadline(30000);
    while ((held.isEmpty() || held.last().first().toLongLong() == 0) && !deadline.hasExpired()) {
      if (port.GetOutBuffFree() == TApdWinsockPort::kBufferBytes)
        port.PutBlock(block.constData(), int(block.size()));
      QTest::qWait(1);
    }
    QVERIFY2(!held.isEmpty() && held.last().first().toLongLong() > 0, "the line never held");
  }

private slots:
  void initTestCase() {
    if (::unshare(CLONE_NEWNET) != 0)
      QFAIL(qPrintable(QStringLiteral("cannot make a network namespace (this check needs root): %1")
                           .arg(QString::fromLocal8Bit(std::strerror(errno)))));
    QString out;
    QVERIFY2(run(QStringLiteral("ip"), {"link", "set", "lo", "up"}, out),
             qPrintable("cannot bring up loopback in the namespace: " + out));
    QVERIFY2(nft(QStringLiteral("list tables"), out),
             qPrintable("nft is needed to cut the link: " + out));
  }

  void cleanup() {
    QString out;
    nft(QStringLiteral("delete table inet qrlcut"), out);
    stopLoggerSim(m_sim);
  }

  void farEnd_data() {
    QTest::addColumn<int>("keepAlive");
    QTest::addColumn<bool>("hold");  // the far end stops reading, but answers
    QTest::addColumn<bool>("cut");   // every packet of the link dropped
    QTest::addColumn<bool>("write"); // bytes sent after the cut, never acknowledged
    QTest::addColumn<bool>("lost");
    QTest::newRow("idle, far end silent") << 1 << false << true << false << true;
    QTest::newRow("sending, far end silent") << 1 << false << true << true << true;
    QTest::newRow("idle, far end answers") << 1 << false << false << false << false;
    QTest::newRow("held, far end answers") << 1 << true << false << false << false;
    QTest::newRow("keepalive off, far end silent") << 0 << false << true << false << false;
  }
  // A far end that answers nothing ends the link after the keepalive's limit,
  // whether it was idle or bytes waited for an acknowledgement; one that
  // answers, or only holds its window shut, keeps the link.
  void farEnd() {
    QFETCH(int, keepAlive);
    QFETCH(bool, hold);
    QFETCH(bool, cut);
    QFETCH(bool, write);
    QFETCH(bool, lost);
    const QStringList holding = hold ? QStringList{"--hold", "600000@1"} : QStringList{};
    m_simPort =
        listeningPort(launchLoggerSim(m_sim, QStringList{"--listen", "127.0.0.1:0"} + holding));
    QVERIFY(m_simPort != 0);

    TApdWinsockPort port;
    openPort(port, keepAlive);
    if (hold)
      fillUntilHeld(port);
    QSignalSpy closed(&port, &TApdWinsockPort::portClosed);
    QElapsedTimer sinceCut;
    if (cut)
      cutLink();
    sinceCut.start();
    if (write)
      port.PutString(QByteArray(4000, 'y'));

    const int limitMs = TApdWinsockPort::keepAliveLimit(1) * 1000;
    if (lost) {
      QVERIFY(closed.wait(limitMs + 10000));
      qInfo("link lost %lld ms after the cut", qint64(sinceCut.elapsed()));
      QCOMPARE(port.lossReason(), QStringLiteral("no answer from the far end for %1 s")
                                      .arg(TApdWinsockPort::keepAliveLimit(1)));
      QVERIFY(!port.isOpen());
    } else {
      QVERIFY(!closed.wait(limitMs + 3000));
      QVERIFY(port.isOpen());
      QCOMPARE(port.lossReason(), QString());
      if (hold)
        QVERIFY(port.queuedBytes() > 0);
    }
  }

  void limits_data() {
    QTest::addColumn<int>("idle");
    QTest::addColumn<int>("limit");
    QTest::newRow("off") << 0 << 0;
    QTest::newRow("test's") << 1 << 5;
    QTest::newRow("default") << TApdWinsockPort::kKeepAliveDefault << 50;
  }
  // The default finds a dead far end within a minute.
  void limits() {
    QFETCH(int, idle);
    QFETCH(int, limit);
    QCOMPARE(TApdWinsockPort::keepAliveLimit(idle), limit);
  }
};

QTEST_GUILESS_MAIN(TestPortKeepAlive)
#include "tst_port_keepalive.moc"
