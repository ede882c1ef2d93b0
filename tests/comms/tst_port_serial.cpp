#include "catchingapp.h"
#include "comms/port.h"
#include "comms/porterror.h"
#include "comtable.h"
#include "flowingline.h"
#include "ptypair.h"
#include "recordingsink.h"
#include "throwingtrigger.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QSerialPort>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <termios.h>
#include <unistd.h>

using namespace qrl;
using qrl::test::PtyPair;

// The serial side of the port on socat pseudo-terminal pairs: COM1 is one end,
// the test holds the other end as a plain device.
class TestPortSerial : public QObject {
  Q_OBJECT
  QTemporaryDir m_home;
  std::unique_ptr<PtyPair> m_pty;
  std::unique_ptr<QSerialPort> m_peer;

  void openPeer() {
    m_peer = std::make_unique<QSerialPort>(m_pty->b());
    m_peer->setBaudRate(115200);
    QVERIFY(m_peer->open(QIODevice::ReadWrite));
  }
  QByteArray peerRead(qsizetype count) {
    QByteArray got;
    QDeadlineTimer deadline(5000);
    while (got.size() < count && !deadline.hasExpired()) {
      // The port works on this thread's event loop: keep it turning.
      QTest::qWait(5);
      got += m_peer->readAll();
    }
    return got;
  }
  // Queues bytes until the port's own buffer holds what the line would not
  // take; the far end reads nothing meanwhile. Returns what was queued.
  QByteArray fillHeldLine(TApdWinsockPort &port) {
    m_peer->setReadBufferSize(16); // stops reading once it holds that much
    QByteArray sent;
    QDeadlineTimer deadline(10000);
    while (port.GetOutBuffFree() >= 1000 && !deadline.hasExpired()) {
      QByteArray block(1000, Qt::Uninitialized);
      for (int i = 0; i < block.size(); ++i)
        block[i] = char((sent.size() + i) % 251);
      port.PutBlock(block.constData(), int(block.size()));
      sent += block;
      // A full line used to be taken for a lost device right here.
      port.ProcessCommunications();
      QTest::qWait(1);
    }
    return sent;
  }
  void peerWrite(const QByteArray &bytes) {
    m_peer->write(bytes);
    QVERIFY(m_peer->waitForBytesWritten(2000) || m_peer->bytesToWrite() == 0);
  }

private slots:
  void initTestCase() {
    QVERIFY(m_home.isValid());
    qputenv("XDG_CONFIG_HOME", m_home.path().toLocal8Bit());
  }

  void init() {
    m_pty = std::make_unique<PtyPair>(m_home.path());
    QVERIFY(m_pty->start());
    QVERIFY(writeComTable({{1, m_pty->a()},
                           {7, m_home.filePath(QStringLiteral("ttyUSB3"))},
                           {8, m_home.filePath(QStringLiteral("locked"))}}));
    openPeer();
  }

  void cleanup() {
    m_peer.reset();
    m_pty.reset();
  }

  void openErrors_data() {
    QTest::addColumn<int>("com");
    QTest::addColumn<int>("dataBits");
    QTest::addColumn<QString>("message");
    QTest::newRow("missing device")
        << 7 << 8 << QStringLiteral("COM7: no such device: %1/ttyUSB3").arg(m_home.path());
    QTest::newRow("no line") << 9 << 8 << QStringLiteral("COM9: no device is assigned to COM9");
    QTest::newRow("4 data bits") << 1 << 4 << QStringLiteral("COM1: 4 data bits are not supported");
    QTest::newRow("9 data bits") << 1 << 9 << QStringLiteral("COM1: 9 data bits are not valid");
  }
  void openErrors() {
    QFETCH(int, com);
    QFETCH(int, dataBits);
    QFETCH(QString, message);
    TApdWinsockPort port;
    port.ComNumber = com;
    port.DataBits = dataBits;
    try {
      port.Open(true);
      QFAIL("Open succeeded");
    } catch (const PortError &e) {
      QVERIFY2(e.message().startsWith(message), qPrintable(e.message()));
    }
    QVERIFY(!port.isOpen());
  }

  // Who holds the port: another program, or a session of this one (named
  // by its window title where it has one).
  void portInUse_data() {
    QTest::addColumn<int>("holder"); // 0 another program, 1 a port, 2 a titled session's port
    QTest::addColumn<QString>("why");
    QTest::newRow("another program") << 0 << "another program holds it";
    QTest::newRow("another session") << 1 << "another session of this program holds it";
    QTest::newRow("named session") << 2 << "the session \"Pump station\" of this program holds it";
  }
  void portInUse() {
    QFETCH(int, holder);
    QFETCH(QString, why);
    QObject window;
    window.setProperty("windowTitle", QStringLiteral("Pump station"));
    QSerialPort other(m_pty->a());
    TApdWinsockPort first(holder == 2 ? &window : nullptr);
    if (holder == 0)
      QVERIFY(other.open(QIODevice::ReadWrite));
    else
      first.Open(true);
    TApdWinsockPort second;
    try {
      second.Open(true);
      QFAIL("second Open succeeded");
    } catch (const PortError &e) {
      QCOMPARE(e.message(), QStringLiteral("COM1: port in use: %1 (%2)").arg(m_pty->a(), why));
    }
  }

  void permissionDenied() {
    if (::geteuid() == 0)
      QSKIP("root opens anything");
    QFile locked(m_home.filePath(QStringLiteral("locked")));
    QVERIFY(locked.open(QIODevice::WriteOnly));
    locked.close();
    QVERIFY(locked.setPermissions({}));
    TApdWinsockPort port;
    port.ComNumber = 8;
    QVERIFY_THROWS_EXCEPTION(PortError, port.Open(true));
    try {
      port.Open(true);
    } catch (const PortError &e) {
      QVERIFY2(e.message().startsWith(QStringLiteral("COM8: permission denied: ")),
               qPrintable(e.message()));
    }
  }

  void lineSettings_data() {
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("dataBits");
    QTest::addColumn<int>("stopBits");
    QTest::addColumn<int>("parity");
    QTest::addColumn<int>("flow"); // 0 none, 1 xon/xoff, 2 rts/cts, 3 rs485
    QTest::newRow("9600 8N1") << 9600 << 8 << 1 << int(Parity::pNone) << 0;
    QTest::newRow("115200 7E2 xon") << 115200 << 7 << 2 << int(Parity::pEven) << 1;
    QTest::newRow("19200 8O1 rtscts") << 19200 << 8 << 1 << int(Parity::pOdd) << 2;
    QTest::newRow("38400 5N1 rs485") << 38400 << 5 << 1 << int(Parity::pNone) << 3;
    QTest::newRow("57600 8M1") << 57600 << 8 << 1 << int(Parity::pMark) << 0;
  }
  void lineSettings() {
    QFETCH(int, baud);
    QFETCH(int, dataBits);
    QFETCH(int, stopBits);
    QFETCH(int, parity);
    QFETCH(int, flow);
    TApdWinsockPort port;
    port.Baud = baud;
    port.DataBits = dataBits;
    port.StopBits = stopBits;
    port.parity = Parity(parity);
    port.swFlowOptions = flow == 1 ? SWFlowOptions::swfBoth : SWFlowOptions::swfNone;
    port.hwFlowOptions = flow == 2 ? (hwfUseRTS | hwfRequireCTS) : hwfNone;
    port.RS485Mode = flow == 3;
    port.Open(true);
    QVERIFY(port.isOpen());
    termios tio{};
    QCOMPARE(::tcgetattr(port.serialDevice()->handle(), &tio), 0);
    const QHash<int, speed_t> speeds{
        {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}};
    QCOMPARE(cfgetospeed(&tio), speeds.value(baud));
    QCOMPARE(port.serialDevice()->baudRate(), baud);
    // A pseudo-terminal forces 8 data bits and no parity on every set; what it
    // keeps is the speed, stop bits and flow control. The rest is as asked.
    QCOMPARE(bool(tio.c_cflag & CSTOPB), stopBits == 2);
    QCOMPARE(int(port.serialDevice()->dataBits()), dataBits);
    const QSerialPort::Parity parities[] = {QSerialPort::NoParity, QSerialPort::OddParity,
                                            QSerialPort::EvenParity, QSerialPort::MarkParity,
                                            QSerialPort::SpaceParity};
    QCOMPARE(port.serialDevice()->parity(), parities[parity]);
    QCOMPARE(bool(tio.c_iflag & IXON), flow == 1);
    QVERIFY(!(tio.c_iflag & IXANY)); // only XON lets output go again
    QCOMPARE(bool(tio.c_cflag & CRTSCTS), flow == 2);
    // A pseudo-terminal has no RTS: RS-485 then runs as a plain line.
    QCOMPARE(port.rs485Keying(), flow == 3 ? Rs485Keying::Unsupported : Rs485Keying::None);
    // Bytes still go both ways (with 5 data bits only the low 5 bits are data).
    const QByteArray probe = dataBits >= 7 ? QByteArray("probe\r") : QByteArray("\x01\x02\x03");
    port.PutString(probe);
    port.ProcessCommunications();
    QCOMPARE(peerRead(probe.size()), probe);
  }

  void bytesBothWays() {
    TApdWinsockPort port;
    RecordingSink sink;
    port.attach(&sink);
    QSignalSpy opened(&port, &TApdWinsockPort::portClosed);
    port.Open(true);
    QByteArray out(3000, Qt::Uninitialized);
    for (int i = 0; i < out.size(); ++i)
      out[i] = char(i % 256);
    port.PutBlock(out.constData(), int(out.size()));
    port.PutChar('!');
    QCOMPARE(peerRead(out.size() + 1), out + '!'); // sent without ProcessCommunications
    QByteArray in;
    for (int i = 0; i < 20; ++i)
      in += QByteArray::number(i) + ':' + QByteArray(200, char('a' + i % 26));
    peerWrite(in);
    QTRY_COMPARE_WITH_TIMEOUT(sink.bytes.size(), in.size(), 5000);
    QCOMPARE(sink.bytes, in);
    port.Open(false);
    QVERIFY(!port.isOpen());
    QCOMPARE(opened.count(), 1);
  }

  void outputBuffer() {
    TApdWinsockPort port;
    port.Open(true);
    QCOMPARE(port.GetOutBuffFree(), 8192);
    QByteArray big(8193, 'x');
    QVERIFY_THROWS_EXCEPTION(PortError, port.PutBlock(big.constData(), 8193));
    QCOMPARE(port.GetOutBuffFree(), 8192); // nothing queued
    port.PutBlock(big.constData(), 8000);
    QCOMPARE(port.GetOutBuffFree(), 192);
    QVERIFY_THROWS_EXCEPTION(PortError, port.PutString(QByteArray(193, 'y')));
    port.PutString(QByteArray(192, 'y'));
    QCOMPARE(port.GetOutBuffFree(), 0);
    QVERIFY_THROWS_EXCEPTION(PortError, port.PutChar('z'));
    port.FlushOutBuffer();
    QCOMPARE(port.GetOutBuffFree(), 8192);
    port.PutString("after flush");
    port.ProcessCommunications();
    QCOMPARE(peerRead(11), QByteArray("after flush")); // the flushed bytes never left
    QTRY_COMPARE_WITH_TIMEOUT(port.GetOutBuffFree(), 8192, 5000);
  }

  // A line that stops taking data holds the output back, in order, and says
  // so; it is not a lost device. When it moves, everything goes.
  void heldLineKeepsOutputInOrder() {
    TApdWinsockPort port;
    QSignalSpy lost(&port, &TApdWinsockPort::OnDeviceLost);
    QSignalSpy held(&port, &TApdWinsockPort::lineHeld);
    port.Open(true);
    const QByteArray sent = fillHeldLine(port);
    QVERIFY(port.GetOutBuffFree() < 1000);
    QVERIFY(port.isOpen());
    QCOMPARE(lost.count(), 0);
    // All or nothing, as ever: a block that does not fit is refused whole.
    const qint64 queued = port.queuedBytes();
    QVERIFY_THROWS_EXCEPTION(PortError, port.PutBlock(sent.constData(), 1000));
    QCOMPARE(port.queuedBytes(), queued);
    QTRY_VERIFY_WITH_TIMEOUT(!held.isEmpty(), 5000);
    QVERIFY(held.last().first().toLongLong() >= 8192 - 1000);
    QCOMPARE(held.last().first().toLongLong(), port.queuedBytes());
    QVERIFY(port.stalledFor() >= TApdWinsockPort::kHeldAfter);

    m_peer->setReadBufferSize(0);
    QCOMPARE(peerRead(sent.size()), sent);
    QTRY_COMPARE_WITH_TIMEOUT(held.last().first().toLongLong(), 0, 5000);
    QCOMPARE(port.queuedBytes(), 0);
    QCOMPARE(port.stalledFor().count(), 0);
    QCOMPARE(lost.count(), 0);
  }

  // Closing hands over what it can while the line moves, then drops the rest.
  void closingAHeldLineDoesNotHang() {
    TApdWinsockPort port;
    port.Open(true);
    fillHeldLine(port);
    QTest::qWait(300); // the line has been still for a while
    QElapsedTimer closing;
    closing.start();
    port.Open(false);
    QVERIFY2(closing.elapsed() < 2000, qPrintable(QString::number(closing.elapsed())));
    QVERIFY(!port.isOpen());
    port.Open(true);
    QCOMPARE(port.queuedBytes(), 0);
    QCOMPARE(port.GetOutBuffFree(), TApdWinsockPort::kBufferBytes);
  }

  void closedPortRefusesOutput() {
    TApdWinsockPort port;
    QVERIFY_THROWS_EXCEPTION(PortError, port.PutChar('a'));
    QVERIFY_THROWS_EXCEPTION(PortError, port.PutString("abc"));
    QVERIFY_THROWS_EXCEPTION(PortError, port.PutBlock("abc", 3));
    port.Open(true);
    port.Open(false);
    QVERIFY_THROWS_EXCEPTION(PortError, port.PutChar('a'));
  }

  void tapiModeRefusesOpen() {
    TApdWinsockPort port;
    port.TapiMode = true;
    QVERIFY_THROWS_EXCEPTION(PortError, port.Open(true));
    QVERIFY(!port.isOpen());
  }

  // While every sink only shows or keeps bytes, the port reads a flowing line
  // at most once per hold and so wakes up a bounded number of times a second;
  // a sink that answers the logger gets each piece at once. Nothing is lost
  // either way.
  void flowingLineIsReadOncePerHold_data() { addFlowingLineRows(); }
  void flowingLineIsReadOncePerHold() {
    QFETCH(bool, late);
    TApdWinsockPort port;
    RecordingSink sink;
    port.attach(&sink);
    port.Open(true);
    QTest::qWait(50);
    const QString wrong = flowThrough(*m_peer, sink, late);
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong));
  }

  void nestedEventLoopKeepsOrder() {
    TApdWinsockPort port;
    RecordingSink sink;
    port.attach(&sink);
    port.Open(true);
    bool once = true;
    sink.onReceive = [&](QByteArrayView) {
      if (!once)
        return;
      once = false;
      // A handler that shows a modal box: more bytes arrive meanwhile.
      peerWrite("second");
      QEventLoop loop;
      QTimer::singleShot(200, &loop, &QEventLoop::quit);
      loop.exec();
    };
    peerWrite("first|");
    QTRY_COMPARE_WITH_TIMEOUT(sink.bytes, QByteArray("first|second"), 5000);
    QCOMPARE(sink.nestedCalls, 0);
  }

  // A trigger handler that throws: the error reaches the application's catch,
  // the other sinks still get the whole chunk, and the port goes on reading,
  // also after it is closed and opened again.
  void throwingHandlerLeavesPortListening() {
    TApdWinsockPort port;
    RecordingSink sink;
    port.attach(&sink);
    ThrowingTrigger boom(port, "BOOM", this);
    caughtErrors().clear();
    port.Open(true);
    peerWrite("one BOOM two");
    QTRY_COMPARE_WITH_TIMEOUT(sink.bytes, QByteArray("one BOOM two"), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(caughtErrors(), QStringList{"handler failed"}, 5000);
    peerWrite("|three");
    QTRY_COMPARE_WITH_TIMEOUT(sink.bytes, QByteArray("one BOOM two|three"), 5000);

    port.Open(false);
    port.Open(true);
    sink.bytes.clear();
    peerWrite("BOOM again");
    QTRY_COMPARE_WITH_TIMEOUT(sink.bytes, QByteArray("BOOM again"), 5000);
    QCOMPARE(boom.fired, 2);
    QTRY_COMPARE_WITH_TIMEOUT(caughtErrors().size(), 2, 5000);
    QCOMPARE(sink.nestedCalls, 0);
  }

  // Bytes up to a trigger reach the other sinks before its handler runs, so a
  // handler that switches a consumer on gives it only what follows.
  void handlerSeesEarlierBytesDelivered() {
    TApdWinsockPort port;
    RecordingSink gated;
    bool active = false;
    QByteArray shown;
    gated.onReceive = [&](QByteArrayView b) {
      if (active)
        shown.append(b.data(), b.size());
    };
    port.attach(&gated);
    const quint16 nak = port.AddDataTrigger("\x15", false);
    connect(&port, &TApdWinsockPort::OnTrigger, this, [&](TriggerKind, quint16 handle) {
      if (handle == nak)
        active = true;
    });
    port.Open(true);
    peerWrite("hidden\x15shown");
    QTRY_COMPARE_WITH_TIMEOUT(gated.bytes, QByteArray("hidden\x15shown"), 5000);
    QCOMPARE(shown, QByteArray("shown"));
  }

  void deviceVanishes() {
    TApdWinsockPort port;
    QSignalSpy lost(&port, &TApdWinsockPort::OnDeviceLost);
    QSignalSpy closed(&port, &TApdWinsockPort::portClosed);
    port.Open(true);
    m_peer.reset();
    m_pty->stop();
    QVERIFY(lost.wait(5000));
    QVERIFY(!port.isOpen());
    QCOMPARE(closed.count(), 1);
    // Names the COM number and device, and no stale system error text.
    QCOMPARE(lost.first().first().toString(),
             QStringLiteral("COM1: the device is gone: %1").arg(m_pty->a()));
    QVERIFY_THROWS_EXCEPTION(PortError, port.PutChar('a'));
  }
};

QRL_TEST_MAIN_CATCHING(QCoreApplication, TestPortSerial)
#include "tst_port_serial.moc"
