/*
 * Drives a TApdWinsockPort in winsock mode as a TCP client against a QTcpServer on loopback, with
 * both ends in one process and on one thread. connectPort() opens the port and leaves the server's
 * end of the link in m_peer, through which a test plays the far end. Input is checked through
 * sinks attached to the port and through data triggers, output through peerRead(), and the life of
 * the link through spies on the port's signals. Nothing moves unless the event loop turns, so
 * waits here use qWait(), a spy's wait() or a QTRY macro instead of blocking.
 */
#include "catchingapp.h"
#include "comms/port.h"
#include "comms/porterror.h"
#include "cpuuse.h"
#include "flowingline.h"
#include "recordingsink.h"
#include "throwingtrigger.h"

#include <QEventLoop>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

using namespace qrl;

// The TCP client side of the port against loopback servers run by the test.
class TestPortSocket : public QObject {
  Q_OBJECT
  QTcpServer m_server;
  // Null until a test has a connection. The server is its QObject parent, so it must go before the
  // server does.
  QTcpSocket *m_peer = nullptr;

  // The server must be listening already. The blanks around the address are deliberate: the port
  // has to trim them. The spy exists before Open() so that no early OnWsConnect is missed, and the
  // server's side is waited for separately because either end may learn of the connection first.
  void connectPort(TApdWinsockPort &port) {
    port.deviceLayer = DeviceLayer::dlWinsock;
    port.setWsAddress(QStringLiteral(" 127.0.0.1 "));
    port.setWsPort(QString::number(m_server.serverPort()));
    QSignalSpy connected(&port, &TApdWinsockPort::OnWsConnect);
    port.Open(true);
    QVERIFY(port.isOpen());
    QVERIFY(connected.wait(5000));
    QVERIFY(m_server.hasPendingConnections() || m_server.waitForNewConnection(5000));
    m_peer = m_server.nextPendingConnection();
    QVERIFY(m_peer);
  }
  // The port's own socket: the one whose far end is our peer.
  int portDescriptor() const {
    // Descriptors 0 to 2 are the standard streams. Both ends of the link belong to this process,
    // so one port number is not enough: the peer's own socket has the same two numbers the other
    // way round. The listening socket drops out because it has no remote address.
    for (int fd = 3; fd < 1024; ++fd) {
      sockaddr_in local{};
      socklen_t len = sizeof local;
      if (::getsockname(fd, reinterpret_cast<sockaddr *>(&local), &len) != 0 ||
          local.sin_family != AF_INET)
        continue;
      sockaddr_in remote{};
      // The length is both input and output, and getsockname() has just written to it.
      len = sizeof remote;
      if (::getpeername(fd, reinterpret_cast<sockaddr *>(&remote), &len) == 0 &&
          ntohs(local.sin_port) == m_peer->peerPort() &&
          ntohs(remote.sin_port) == m_server.serverPort())
        return fd;
    }
    return -1;
  }
  // Returns what came within 5 s, which can be less than `count`, or more if extra bytes arrived
  // together. Callers compare the whole result, so both show up as a failure.
  QByteArray peerRead(qsizetype count) {
    QByteArray got;
    QDeadlineTimer deadline(5000);
    while (got.size() < count && !deadline.hasExpired()) {
      // Waiting turns the loop, which lets the port write and the peer take bytes in.
      if (m_peer->bytesAvailable() == 0)
        QTest::qWait(5);
      got += m_peer->readAll();
    }
    return got;
  }

private slots:
  // No port number is given, so the system picks a free one for each test, to be read from
  // serverPort().
  void init() { QVERIFY(m_server.listen(QHostAddress::LocalHost)); }
  void cleanup() {
    // Tests that never connect leave this null, which delete accepts. Setting it back to null
    // keeps the next test from deleting it again.
    delete m_peer;
    m_peer = nullptr;
    m_server.close();
  }

  void dataBothWays() {
    TApdWinsockPort port;
    RecordingSink sink;
    port.attach(&sink);
    connectPort(port);
    port.PutString("MODULE=1&SN=42\r");
    port.ProcessCommunications();
    QCOMPARE(peerRead(15), QByteArray("MODULE=1&SN=42\r"));
    m_peer->write("LINK_ESTABLISHED\r\n");
    QTRY_COMPARE_WITH_TIMEOUT(sink.bytes, QByteArray("LINK_ESTABLISHED\r\n"), 5000);
  }

  // The same rest after each read on a socket as on a serial line.
  void flowingLineIsReadOncePerHold_data() { addFlowingLineRows(); }
  void flowingLineIsReadOncePerHold() {
    QFETCH(bool, late);
    TApdWinsockPort port;
    RecordingSink sink;
    port.attach(&sink);
    connectPort(port);
    // Without this, TCP may hold back and join the 58-byte pieces. The row that wants each piece
    // at once would then see too few reads: for 1000 ms of flow it needs more than 1000 / 20 + 2 =
    // 52.
    m_peer->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    const QString wrong = flowThrough(*m_peer, sink, late);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
  }

  void queuedWhileConnectingGoesOut() {
    TApdWinsockPort port;
    port.deviceLayer = DeviceLayer::dlWinsock;
    port.setWsAddress(QStringLiteral("localhost"));
    port.setWsPort(QString::number(m_server.serverPort()));
    port.Open(true);
    // The event loop has not turned since Open(), so this is queued before the connection is
    // reported. The spy below can be made this late for the same reason.
    port.PutString("early");
    QSignalSpy connected(&port, &TApdWinsockPort::OnWsConnect);
    QVERIFY(connected.wait(5000));
    QVERIFY(m_server.hasPendingConnections() || m_server.waitForNewConnection(5000));
    m_peer = m_server.nextPendingConnection();
    QCOMPARE(peerRead(5), QByteArray("early"));
  }

  void refused() {
    // Read before close(), after which the server reports 0. With nobody listening on that number,
    // loopback answers the connection attempt with a refusal.
    const quint16 unused = m_server.serverPort();
    m_server.close();
    TApdWinsockPort port;
    port.deviceLayer = DeviceLayer::dlWinsock;
    port.setWsAddress(QStringLiteral("127.0.0.1"));
    port.setWsPort(QString::number(unused));
    QSignalSpy error(&port, &TApdWinsockPort::OnWsError);
    QSignalSpy disconnected(&port, &TApdWinsockPort::OnWsDisconnect);
    port.Open(true);
    QVERIFY(error.wait(5000));
    QCOMPARE(error.first().first().toInt(), int(WSAECONNREFUSED));
    QVERIFY(!port.isOpen());
    QCOMPARE(disconnected.count(), 0); // it never came up
  }

  void peerEnds_data() {
    QTest::addColumn<bool>("reset");
    QTest::newRow("close") << false;
    QTest::newRow("reset") << true;
  }
  void peerEnds() {
    QFETCH(bool, reset);
    TApdWinsockPort port;
    connectPort(port);
    QSignalSpy error(&port, &TApdWinsockPort::OnWsError);
    QSignalSpy disconnected(&port, &TApdWinsockPort::OnWsDisconnect);
    if (reset) {
      // Lingering for zero seconds makes the close send a reset instead of an orderly end, which
      // is what separates the two rows.
      linger hard{1, 0};
      ::setsockopt(int(m_peer->socketDescriptor()), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      m_peer->abort();
    } else {
      m_peer->disconnectFromHost();
    }
    QVERIFY(disconnected.wait(5000));
    QCOMPARE(disconnected.count(), 1);
    QVERIFY(!port.isOpen());
    if (reset) {
      QCOMPARE(error.count(), 1);
      QCOMPARE(error.first().first().toInt(), int(WSAECONNRESET));
    } else {
      QCOMPARE(error.count(), 0);
    }
  }

  // An error that leaves the port open (a timed-out or unreachable peer) ends
  // the connection all the same: closing the port then reports its end, once.
  void errorThatKeepsPortOpenThenClose() {
    TApdWinsockPort port;
    connectPort(port);
    QSignalSpy error(&port, &TApdWinsockPort::OnWsError);
    QSignalSpy disconnected(&port, &TApdWinsockPort::OnWsDisconnect);
    // Loopback never times out, so the port's descriptor is swapped for a
    // readable pipe: its next read fails with an error that closes nothing.
    const int fd = portDescriptor();
    QVERIFY(fd >= 0);
    int pipeFds[2];
    QCOMPARE(::pipe(pipeFds), 0);
    QCOMPARE(::write(pipeFds[1], "x", 1), 1);
    // dup2() closes the socket and puts the pipe's read end under the same number. The byte
    // already in the pipe makes it readable, so the port tries to read.
    QCOMPARE(::dup2(pipeFds[0], fd), fd);
    QVERIFY(error.wait(5000));
    // The code is the errno plus 10000; on Linux ENOTSOCK is 88, giving 10088.
    QCOMPARE(error.first().first().toInt(), 10000 + ENOTSOCK);
    QVERIFY(port.isOpen()); // until the user disconnects
    QCOMPARE(disconnected.count(), 0);
    port.Open(false);
    QCOMPARE(disconnected.count(), 1);
    // Turns the loop once more, so that a second report arriving late would be counted.
    QTest::qWait(50);
    QCOMPARE(disconnected.count(), 1);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
  }

  void weCloseAfterLastBytes() {
    TApdWinsockPort port;
    connectPort(port);
    QSignalSpy disconnected(&port, &TApdWinsockPort::OnWsDisconnect);
    // Gives the port input around the time it closes. Linux answers the closing of a socket that
    // has unread input with a reset, which can cost the far end bytes it has not read yet. The
    // checks below therefore want the last byte to arrive and the peer to end without a network
    // error.
    m_peer->write("unread input");
    QTest::qWait(50);
    port.PutChar('\x1a');
    port.ProcessCommunications();
    port.Open(false);
    QCOMPARE(disconnected.count(), 1);
    QVERIFY(!port.isOpen());
    QCOMPARE(peerRead(1), QByteArray("\x1a"));
    QTRY_COMPARE_WITH_TIMEOUT(m_peer->state(), QAbstractSocket::UnconnectedState, 5000);
    QVERIFY(m_peer->error() != QAbstractSocket::NetworkError);
  }

  void silentServerKeepsPortOpen() {
    TApdWinsockPort port;
    connectPort(port);
    QSignalSpy error(&port, &TApdWinsockPort::OnWsError);
    QSignalSpy disconnected(&port, &TApdWinsockPort::OnWsDisconnect);
    QTest::qWait(200);
    QVERIFY(port.isOpen());
    QCOMPARE(error.count() + disconnected.count(), 0);
    port.PutString("anyone?");
    QCOMPARE(peerRead(7), QByteArray("anyone?"));
  }

  void openErrors_data() {
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("message");
    // The code OnWsError must carry, or 0 where Open() throws without that signal. Only the
    // address rows have one; `message` is just the start of the expected text.
    QTest::addColumn<int>("wsError");
    QTest::newRow("empty address") << "  "
                                   << "23"
                                   << "The TCP address is empty" << int(WSAHOST_NOT_FOUND);
    // The .invalid domain is reserved and never resolves, whatever name server is in use.
    QTest::newRow("unknown host") << "no-such-host.invalid"
                                  << "23"
                                  << "no-such-host.invalid: host not found"
                                  << int(WSAHOST_NOT_FOUND);
    QTest::newRow("port out of range") << "127.0.0.1"
                                       << "70000"
                                       << "The TCP port" << 0;
    QTest::newRow("unknown service") << "127.0.0.1"
                                     << "no-such-service"
                                     << "The TCP port" << 0;
    QTest::newRow("empty port") << "127.0.0.1"
                                << ""
                                << "The TCP port is empty" << 0;
  }
  void openErrors() {
    QFETCH(QString, address);
    QFETCH(QString, service);
    QFETCH(QString, message);
    QFETCH(int, wsError);
    TApdWinsockPort port;
    port.deviceLayer = DeviceLayer::dlWinsock;
    port.setWsAddress(address);
    port.setWsPort(service);
    QSignalSpy error(&port, &TApdWinsockPort::OnWsError);
    try {
      // Bad settings fail here at once with an exception, unlike a refused connection, which is
      // reported later by a signal.
      port.Open(true);
      QFAIL("Open succeeded");
    } catch (const PortError &e) {
      QVERIFY2(e.message().startsWith(message), qPrintable(e.message()));
      // OnWsError comes first, before the error is raised.
      QCOMPARE(error.count(), wsError ? 1 : 0);
    }
    if (wsError)
      QCOMPARE(error.first().first().toInt(), wsError);
    QVERIFY(!port.isOpen());
  }

  void addressFixedWhileOpen() {
    TApdWinsockPort port;
    connectPort(port);
    QVERIFY_THROWS_EXCEPTION(PortError, port.setWsAddress(QStringLiteral("127.0.0.2")));
    QVERIFY_THROWS_EXCEPTION(PortError, port.setWsPort(QStringLiteral("24")));
    port.setWsAddress(QStringLiteral("127.0.0.1 ")); // same after trimming: fine
    QCOMPARE(port.wsAddress(), QStringLiteral("127.0.0.1"));
  }

  void nestedEventLoopKeepsOrder() {
    TApdWinsockPort port;
    RecordingSink sink;
    port.attach(&sink);
    connectPort(port);
    bool once = true;
    sink.onReceive = [&](QByteArrayView) {
      if (!once)
        return;
      // Cleared before the nested loop runs, or the delivery of "second" would write and wait all
      // over again.
      once = false;
      m_peer->write("second");
      QEventLoop loop;
      QTimer::singleShot(200, &loop, &QEventLoop::quit);
      loop.exec();
    };
    m_peer->write("first|");
    QTRY_COMPARE_WITH_TIMEOUT(sink.bytes, QByteArray("first|second"), 5000);
    // The sink appends a chunk before it calls onReceive, so its bytes would look right even if
    // "second" were delivered inside the first call. Only this count shows that the port held it
    // back.
    QCOMPARE(sink.nestedCalls, 0);
  }

  // As on a serial line: a throwing handler costs no bytes and no reading,
  // and the next connection reads as well.
  void throwingHandlerLeavesPortListening() {
    TApdWinsockPort port;
    RecordingSink sink;
    port.attach(&sink);
    ThrowingTrigger boom(port, "BOOM", this);
    caughtErrors().clear();
    connectPort(port);
    m_peer->write("one BOOM two");
    QTRY_COMPARE_WITH_TIMEOUT(sink.bytes, QByteArray("one BOOM two"), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(caughtErrors(), QStringList{"handler failed"}, 5000);
    m_peer->write("|three");
    QTRY_COMPARE_WITH_TIMEOUT(sink.bytes, QByteArray("one BOOM two|three"), 5000);

    port.Open(false);
    // connectPort() is about to store the new connection's socket here. The trigger is not added
    // again: it has to survive the reopening, which is why `fired` ends at 2.
    delete m_peer;
    m_peer = nullptr;
    connectPort(port);
    sink.bytes.clear();
    m_peer->write("BOOM again");
    QTRY_COMPARE_WITH_TIMEOUT(sink.bytes, QByteArray("BOOM again"), 5000);
    QCOMPARE(boom.fired, 2);
    QTRY_COMPARE_WITH_TIMEOUT(caughtErrors().size(), 2, 5000);
  }

  // A handler that opens a nested event loop and then throws: the bytes that
  // arrived meanwhile still come, in order.
  void throwAfterNestedLoop() {
    TApdWinsockPort port;
    RecordingSink sink;
    port.attach(&sink);
    port.AddDataTrigger("BOX", false);
    bool once = true;
    connect(&port, &TApdWinsockPort::OnTrigger, this, [&](TriggerKind, quint16) {
      if (!std::exchange(once, false))
        return;
      m_peer->write("|later");
      QEventLoop loop;
      QTimer::singleShot(200, &loop, &QEventLoop::quit);
      loop.exec();
      // By now the nested loop has had time to take in "|later", so those bytes must outlive the
      // exception.
      throw PortError(QStringLiteral("after the box"));
    });
    caughtErrors().clear();
    connectPort(port);
    m_peer->write("BOX");
    QTRY_COMPARE_WITH_TIMEOUT(sink.bytes, QByteArray("BOX|later"), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(caughtErrors(), QStringList{"after the box"}, 5000);
    QCOMPARE(sink.nestedCalls, 0);
  }

  // A handler that closes its session window takes the port with it, in the
  // middle of a delivery, and may fail on its way out.
  void handlerDestroysThePort_data() {
    QTest::addColumn<bool>("throws");
    QTest::newRow("returns") << false;
    QTest::newRow("throws") << true;
  }
  void handlerDestroysThePort() {
    QFETCH(bool, throws);
    auto *port = new TApdWinsockPort;
    RecordingSink sink;
    port->attach(&sink);
    const quint16 bye = port->AddDataTrigger("BYE", false);
    connect(port, &TApdWinsockPort::OnTrigger, this, [&](TriggerKind, quint16 handle) {
      if (handle != bye)
        return;
      // The pointer is nulled before the port is destroyed, and the wait below watches for that.
      // The port's own delivery code is still on the stack here, so after the handler returns or
      // throws it must not touch its members.
      delete std::exchange(port, nullptr);
      if (throws)
        throw PortError(QStringLiteral("closing failed"));
    });
    caughtErrors().clear();
    connectPort(*port);
    m_peer->write("see you BYE and more");
    QTRY_VERIFY_WITH_TIMEOUT(!port, 5000);
    // The sink gets the text up to and including the trigger before the handler runs; " and more"
    // has no port left to deliver it.
    QCOMPARE(sink.bytes, QByteArray("see you BYE"));
    if (throws)
      QTRY_COMPARE_WITH_TIMEOUT(caughtErrors(), QStringList{"closing failed"}, 5000);
  }

  void detachDuringDelivery() {
    TApdWinsockPort port;
    RecordingSink first;
    RecordingSink second;
    RecordingSink late;
    port.attach(&first);
    port.attach(&second);
    // Changes the list of sinks while the port is going through it: `second` is removed before its
    // turn and `late` is added behind it.
    first.onReceive = [&](QByteArrayView) {
      port.detach(&second);
      port.attach(&late);
    };
    connectPort(port);
    m_peer->write("one");
    QTRY_COMPARE_WITH_TIMEOUT(first.bytes, QByteArray("one"), 5000);
    QCOMPARE(second.calls, 0);
    QCOMPARE(late.calls, 0); // attached mid-delivery: starts with the next bytes
    // Otherwise the next delivery would detach and attach again.
    first.onReceive = nullptr;
    m_peer->write("two");
    QTRY_COMPARE_WITH_TIMEOUT(late.bytes, QByteArray("two"), 5000);
    QCOMPARE(second.calls, 0);
  }

  // A flush on a held line leaves the queue empty: nothing is left for the
  // write notifier to wait for, and once the line moves the idle port must
  // not wake the loop on every pass.
  void idleAfterFlushOnAHeldLine() {
    TApdWinsockPort port;
    connectPort(port);
    // The peer stops reading at 1024 bytes, so the system's socket buffers fill up and then the
    // port's own.
    m_peer->setReadBufferSize(1024);
    // As large as the port's whole buffer. PutString() takes all or nothing, so it throws as soon
    // as anything is still queued, which is the sign that the line is held.
    const QByteArray block(TApdWinsockPort::kBufferBytes, 'x');
    bool full = false;
    for (int i = 0; i < 5000 && !full; ++i) {
      try {
        port.PutString(block);
        port.ProcessCommunications();
      } catch (const PortError &) {
        full = true;
      }
      QCoreApplication::processEvents();
    }
    QVERIFY(full);
    port.FlushOutBuffer();
    m_peer->setReadBufferSize(0);
    QDeadlineTimer quiet(10000);
    while (!quiet.hasExpired() && port.queuedBytes() > 0) {
      m_peer->readAll();
      QTest::qWait(10);
    }
    QCOMPARE(port.queuedBytes(), 0);
    // CPU time, not elapsed time: a loop woken on every pass would burn close to the full second,
    // while an idle one stays far below the 0.2 s allowed.
    const double before = processCpuSeconds();
    QTest::qWait(1000);
    const double used = processCpuSeconds() - before;
    QVERIFY2(used < 0.2, qPrintable(QStringLiteral("%1 s of CPU in an idle second").arg(used)));
  }

  void floodStaysBounded() {
    // 100 MB from a peer that never stops: every byte arrives in order, and
    // no delivery is larger than the port's read chunk.
    constexpr qint64 kTotal = 100LL * 1024 * 1024;
    TApdWinsockPort port;
    qint64 received = 0;
    bool inOrder = true;
    qsizetype largest = 0;
    struct Counter : ByteSink {
      std::function<void(QByteArrayView)> f;
      void receive(QByteArrayView b) override { f(b); }
    } counter;
    counter.f = [&](QByteArrayView b) {
      largest = std::max(largest, b.size());
      // The pattern repeats every 251 bytes, which does not divide the block size. Losing one
      // 65536-byte block would shift it by 65536 - 261 * 251 = 25, so the loss shows at the next
      // byte.
      for (char c : b)
        if (c != char(received++ % 251))
          inOrder = false;
    };
    port.attach(&counter);
    connectPort(port);
    QByteArray block(64 * 1024, Qt::Uninitialized);
    qint64 sent = 0;
    auto feed = [&] {
      // Keeps the peer's unsent backlog under 256 KiB plus one block, so the 100 MB never sit in
      // memory at once.
      while (sent < kTotal && m_peer->bytesToWrite() < 256 * 1024) {
        const qint64 n = std::min<qint64>(block.size(), kTotal - sent);
        for (qint64 i = 0; i < n; ++i)
          block[i] = char((sent + i) % 251);
        m_peer->write(block.constData(), n);
        sent += n;
      }
    };
    connect(m_peer, &QTcpSocket::bytesWritten, this, feed);
    // The first call has to be made by hand, as bytesWritten only follows an earlier write.
    feed();
    QTRY_VERIFY_WITH_TIMEOUT(received == kTotal, 120000);
    QVERIFY(inOrder);
    QVERIFY(largest <= 64 * 1024);
  }
};

QRL_TEST_MAIN_CATCHING(QCoreApplication, TestPortSocket)
#include "tst_port_socket.moc"
