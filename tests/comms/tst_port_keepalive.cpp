#include "comms/port.h"
#include "logger/linksetup.h"
#include "loggersim.h"
#include "netcut.h"
#include "sessionconfigs.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

using namespace qrl;

// A far end that stops answering, on a real TCP link to the simulator, cut by
// a firewall rule in the test's own network namespace.
class TestPortKeepAlive : public QObject {
  Q_OBJECT
  QProcess m_sim;
  quint16 m_simPort = 0;

  void openPort(TApdWinsockPort &port, int keepAlive) {
    port.deviceLayer = DeviceLayer::dlWinsock;
    port.KeepAlive = keepAlive;
    port.setWsAddress(QStringLiteral("127.0.0.1"));
    port.setWsPort(QString::number(m_simPort));
    QSignalSpy connected(&port, &TApdWinsockPort::OnWsConnect);
    port.Open(true);
    QVERIFY(connected.wait(5000));
  }

  // The descriptor of this process's socket connected to `port`, or -1.
  static int socketTo(quint16 port) {
    for (int fd = 3; fd < 4096; ++fd) {
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) == 0 &&
          peer.sin_family == AF_INET && ntohs(peer.sin_port) == port)
        return fd;
    }
    return -1;
  }

  static int option(int fd, int level, int name) {
    int value = -1;
    socklen_t length = sizeof value;
    return ::getsockopt(fd, level, name, &value, &length) == 0 ? value : -2;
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
    const QString failure = test::enterOwnNetwork();
    if (!failure.isEmpty())
      QFAIL(qPrintable(failure));
  }

  void cleanup() {
    test::healTcpPorts();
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
    QString error;
    if (cut)
      QVERIFY2(test::cutTcpPort(m_simPort, error), qPrintable(error));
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

  void socketOptions_data() {
    QTest::addColumn<int>("keepAlive");
    QTest::addColumn<int>("idle");
    QTest::addColumn<int>("interval");
    QTest::addColumn<int>("userTimeoutMs");
    QTest::newRow("default") << TApdWinsockPort::kKeepAliveDefault << 30 << 5 << 50000;
    QTest::newRow("test's") << 1 << 1 << 1 << 5000;
    QTest::newRow("longest") << TApdWinsockPort::kKeepAliveMax << 7200 << 1200 << 12000000;
    QTest::newRow("off") << 0 << 0 << 0 << 0;
  }
  // What the kernel was really told, read back from the connected socket: the
  // default finds a far end that answers nothing within a minute, idle
  // (30 s and four probes 5 s apart) or with bytes unacknowledged (50 s).
  void socketOptions() {
    QFETCH(int, keepAlive);
    QFETCH(int, idle);
    QFETCH(int, interval);
    QFETCH(int, userTimeoutMs);
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost));
    TApdWinsockPort port;
    port.deviceLayer = DeviceLayer::dlWinsock;
    port.KeepAlive = keepAlive;
    port.setWsAddress(QStringLiteral("127.0.0.1"));
    port.setWsPort(QString::number(server.serverPort()));
    QSignalSpy connected(&port, &TApdWinsockPort::OnWsConnect);
    port.Open(true);
    QVERIFY(connected.wait(5000));
    const int fd = socketTo(server.serverPort());
    QVERIFY(fd >= 0);

    QCOMPARE(option(fd, SOL_SOCKET, SO_KEEPALIVE), idle > 0 ? 1 : 0);
    QCOMPARE(option(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), userTimeoutMs);
    if (idle == 0)
      return;
    QCOMPARE(option(fd, IPPROTO_TCP, TCP_KEEPIDLE), idle);
    QCOMPARE(option(fd, IPPROTO_TCP, TCP_KEEPINTVL), interval);
    QCOMPARE(option(fd, IPPROTO_TCP, TCP_KEEPCNT), 4);
    QCOMPARE(idle + 4 * interval, TApdWinsockPort::keepAliveLimit(keepAlive));
    if (keepAlive == TApdWinsockPort::kKeepAliveDefault) {
      QVERIFY(idle + 4 * interval <= 60);
      QVERIFY(userTimeoutMs <= 60000);
    }
  }

  void sessionSetting_data() {
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("keepAlive");
    QTest::newRow("absent") << QByteArray() << TApdWinsockPort::kKeepAliveDefault;
    QTest::newRow("off") << QByteArray("KEEPALIVE=0\r\n") << 0;
    QTest::newRow("seconds") << QByteArray("KEEPALIVE=12\r\n") << 12;
    QTest::newRow("negative") << QByteArray("KEEPALIVE=-5\r\n") << 0;
    QTest::newRow("huge") << QByteArray("KEEPALIVE=99999999\r\n") << TApdWinsockPort::kKeepAliveMax;
    QTest::newRow("not a number") << QByteArray("KEEPALIVE=soon\r\n")
                                  << TApdWinsockPort::kKeepAliveDefault;
  }
  // A session file's KEEPALIVE reaches the port within bounds.
  void sessionSetting() {
    QFETCH(QByteArray, line);
    QFETCH(int, keepAlive);
    TApdWinsockPort port;
    port.KeepAlive = -1;
    applySocketSettings(configFromText(tcpConfig(23) + line), port);
    QCOMPARE(port.KeepAlive, keepAlive);
  }
};

QTEST_GUILESS_MAIN(TestPortKeepAlive)
#include "tst_port_keepalive.moc"
