/*
 * Dials through TApdTapiDevice on one end of a pseudo-terminal pair while FakeModem answers on the
 * other, then checks the signals, failure codes and port state that each outcome leaves. init()
 * builds the chain from the line upwards (terminal pair, COM table and modem list, modem, port,
 * dialer) and cleanup() takes it down in reverse. Commands and data cross a real tty, so the
 * results come back through the event loop and the tests wait for signals instead of reading state
 * straight after a call.
 */
#include "comms/port.h"
#include "comms/porterror.h"
#include "comms/tapidevice.h"
#include "comtable.h"
#include "fakemodem.h"
#include "platform/comnames.h"
#include "platform/ticks.h"
#include "ptypair.h"
#include "recordingsink.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace qrl;
using qrl::test::PtyPair;

// The Hayes dialer against a fake modem on a socat pseudo-terminal pair.
class TestTapiDevice : public QObject {
  Q_OBJECT
  QTemporaryDir m_home;
  // Declared in the order init() builds them, so destruction runs the other way: the dialer, which
  // was given a raw pointer to the port, goes first.
  std::unique_ptr<PtyPair> m_pty;
  std::unique_ptr<FakeModem> m_modem;
  std::unique_ptr<TApdWinsockPort> m_port;
  std::unique_ptr<TApdTapiDevice> m_tapi;

  // A QVERIFY in a helper returns from the helper alone: a failed open is recorded, but the
  // calling test goes on.
  static void writeFile(const QString &path, const QString &text) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(text.toLocal8Bit());
  }

  // Relies on the fake modem's default replies leading to a connection, so it does not work after
  // a test has cleared dialReply. QSignalSpy::wait() needs an emission after it starts, so Dial()
  // has to report the open port from the event loop and not before it returns.
  void connectCall() {
    QSignalSpy open(m_tapi.get(), &TApdTapiDevice::OnTapiPortOpen);
    m_tapi->Dial(QStringLiteral("5551234"));
    QVERIFY(open.wait(5000));
    QVERIFY(m_port->isOpen());
  }

private slots:
  void initTestCase() {
    QVERIFY(m_home.isValid());
    // Must come before init() asks for ModemList::filePath() and writes there.
    qputenv("XDG_CONFIG_HOME", m_home.path().toLocal8Bit());
    // Nothing in this class sets the tick back, so all its tests run with 2 ms.
    setTickLength(std::chrono::milliseconds{2});
  }

  void init() {
    m_pty = std::make_unique<PtyPair>(m_home.path());
    QVERIFY(m_pty->start());
    // COM3 is the dialer's end of the pair; COM4 maps to a path that is not created, for
    // missingModemDevice().
    writeComTable({{3, m_pty->a()}, {4, m_home.path() + "/gone"}});
    writeFile(ModemList::filePath(), QStringLiteral("Test Modem=COM3\nGone Modem=COM4\n"));
    m_modem = std::make_unique<FakeModem>(m_pty->b());
    QVERIFY(m_modem->open());
    m_port = std::make_unique<TApdWinsockPort>();
    // Dial() throws on a port without this, as dialErrors() shows.
    m_port->TapiMode = true;
    m_tapi = std::make_unique<TApdTapiDevice>(m_port.get());
    m_tapi->SelectedDevice = QStringLiteral("Test Modem");
  }

  void cleanup() {
    m_tapi.reset();
    // A hang-up outlives its device; the next test wants the line.
    QTRY_COMPARE_WITH_TIMEOUT(TApdTapiDevice::hangupsRunning(), 0, 5000);
    m_port.reset();
    m_modem.reset();
    m_pty.reset();
  }

  void outcomes_data() {
    QTest::addColumn<QByteArray>("initReply");
    QTest::addColumn<QByteArray>("dialReply");
    // Since 0 marks success, no failure code used in these rows may be 0.
    QTest::addColumn<int>("failure"); // 0: connects
    QTest::addColumn<QString>("text");
    // The speed and protocol after CONNECT vary between modems, so the word at the start has to be
    // enough.
    QTest::newRow("connect") << QByteArray("OK") << QByteArray("CONNECT 33600/ARQ") << 0 << "";
    QTest::newRow("busy") << QByteArray("OK") << QByteArray("BUSY") << int(cfBusy) << "busy";
    QTest::newRow("no answer") << QByteArray("OK") << QByteArray("NO ANSWER") << int(cfNoAnswer)
                               << "No answer";
    QTest::newRow("no carrier") << QByteArray("OK") << QByteArray("NO CARRIER") << int(cfNoCarrier)
                                << "No carrier";
    QTest::newRow("no dialtone") << QByteArray("OK") << QByteArray("NO DIALTONE")
                                 << int(cfNoDialtone) << "No dial tone";
    QTest::newRow("dial error") << QByteArray("OK") << QByteArray("ERROR") << int(cfModemError)
                                << "ERROR";
    QTest::newRow("init error") << QByteArray("ERROR") << QByteArray() << int(cfModemError)
                                << "ERROR";
    // An empty reply ends in cfTimeout at either stage: this row gets past the initialisation and
    // waits on the dial command, the next one already waits on the first command.
    QTest::newRow("silence") << QByteArray("OK") << QByteArray() << int(cfTimeout) << "in time";
    QTest::newRow("dead modem") << QByteArray() << QByteArray() << int(cfTimeout) << "in time";
  }
  void outcomes() {
    QFETCH(QByteArray, initReply);
    QFETCH(QByteArray, dialReply);
    QFETCH(int, failure);
    QFETCH(QString, text);
    m_modem->initReply = initReply;
    m_modem->dialReply = dialReply;
    QSignalSpy open(m_tapi.get(), &TApdTapiDevice::OnTapiPortOpen);
    QSignalSpy fail(m_tapi.get(), &TApdTapiDevice::OnTapiFail);
    // The blanks must be gone from the command: ATDT5551234 is expected below.
    m_tapi->Dial(QStringLiteral(" 5551234 "));
    QVERIFY(m_tapi->callInProgress());
    // Waits for either signal, so a wrong outcome fails at once in the comparisons below and not
    // after ten seconds.
    QTRY_VERIFY_WITH_TIMEOUT(open.count() + fail.count() > 0, 10000);
    QTest::qWait(50); // nothing more may follow
    QVERIFY(!m_modem->commands.isEmpty());
    // In the Hayes command set E0 turns the echo off and V1 asks for results as words, the form
    // the replies in the table have.
    QCOMPARE(m_modem->commands.first(), QByteArray("ATE0V1X4&C1&D2"));
    // The rows with ERROR or no reply to the first command do not require a dial command.
    if (initReply == "OK")
      QVERIFY(m_modem->commands.contains("ATDT5551234"));
    if (failure == 0) {
      QCOMPARE(open.count(), 1);
      QCOMPARE(fail.count(), 0);
      QVERIFY(m_port->isOpen());
      QVERIFY(m_tapi->callInProgress());
    } else {
      QCOMPARE(fail.count(), 1);
      QCOMPARE(open.count(), 0);
      QCOMPARE(m_tapi->CallFailureCode, failure);
      const QString message = TApdTapiDevice::FailureCodeMsg(m_tapi->CallFailureCode).trimmed();
      // The table holds a fragment of the message, so the wording around it may change.
      QVERIFY2(message.contains(text, Qt::CaseInsensitive), qPrintable(message));
      QVERIFY(!m_port->isOpen());
      QVERIFY(!m_tapi->callInProgress());
    }
  }

  // Mistakes known before the line is touched throw from Dial() itself; what goes wrong later
  // arrives as OnTapiFail.
  void dialErrors() {
    m_tapi->SelectedDevice = QStringLiteral("test modem"); // names match exactly
    QVERIFY_THROWS_EXCEPTION(PortError, m_tapi->Dial(QStringLiteral("1")));
    m_tapi->SelectedDevice = QStringLiteral("Test Modem");
    m_port->TapiMode = false;
    QVERIFY_THROWS_EXCEPTION(PortError, m_tapi->Dial(QStringLiteral("1")));
    m_port->TapiMode = true;
    // A carriage return ends a modem command, so this number would reach the modem as two: ATDT123
    // and then ATZ.
    QVERIFY_THROWS_EXCEPTION(PortError, m_tapi->Dial(QStringLiteral("123\rATZ")));
    QVERIFY_THROWS_EXCEPTION(PortError, m_tapi->Dial(QStringLiteral("  ")));
    // Without a reply the first call stays in progress, which is what makes the second Dial()
    // throw.
    m_modem->dialReply.clear();
    m_tapi->Dial(QStringLiteral("1"));
    QVERIFY_THROWS_EXCEPTION(PortError, m_tapi->Dial(QStringLiteral("1")));
  }

  void connectedCallCarriesData() {
    RecordingSink sink;
    // Attached before dialling, so any result text leaking into the session would show up in the
    // sink.
    m_port->attach(&sink);
    connectCall();
    QCOMPARE(m_port->GetOutBuffFree(), 8192);
    QVERIFY(sink.bytes.isEmpty()); // the modem's result text is not the session's
    m_port->PutString("hello logger\r");
    m_port->ProcessCommunications();
    QTRY_COMPARE_WITH_TIMEOUT(m_modem->data, QByteArray("hello logger\r"), 5000);
    m_modem->send("Logger Version 1.9 Build 7\r\n");
    QTRY_COMPARE_WITH_TIMEOUT(sink.bytes, QByteArray("Logger Version 1.9 Build 7\r\n"), 5000);
  }

  void remoteHangsUp() {
    connectCall();
    QSignalSpy closed(m_tapi.get(), &TApdTapiDevice::OnTapiPortClose);
    QSignalSpy fail(m_tapi.get(), &TApdTapiDevice::OnTapiFail);
    m_modem->hangUpRemote();
    QVERIFY(closed.wait(5000));
    QVERIFY(!m_port->isOpen());
    QVERIFY(!m_tapi->callInProgress());
    // Time for a second close or a late failure to show; a remote hang-up must give one close and
    // no failure.
    QTest::qWait(50);
    QCOMPARE(closed.count(), 1);
    QCOMPARE(fail.count(), 0);
  }

  // The modem's NO CARRIER is a line of its own; the text inside the call's
  // data (a logger's text, a file) must not end the call.
  void noCarrierOnlyAsItsOwnLine_data() {
    // In each row the words lack a line break directly before them, directly after them, or both.
    QTest::addColumn<QByteArray>("data");
    QTest::newRow("inside a line") << QByteArray("file: NO CARRIER here\r\n");
    QTest::newRow("ends a line") << QByteArray("text NO CARRIER\r\n");
    QTest::newRow("starts a line") << QByteArray("\r\nNO CARRIER seen\r\n");
    QTest::newRow("longer word") << QByteArray("\r\nNO CARRIERS\r\n");
  }
  void noCarrierOnlyAsItsOwnLine() {
    QFETCH(QByteArray, data);
    RecordingSink sink;
    m_port->attach(&sink);
    connectCall();
    QSignalSpy closed(m_tapi.get(), &TApdTapiDevice::OnTapiPortClose);
    m_modem->send(data);
    // The session must get the look-alike text complete: watching for the result may neither
    // swallow nor hold back bytes.
    QTRY_COMPARE_WITH_TIMEOUT(sink.bytes, data, 5000);
    QTest::qWait(50);
    QCOMPARE(closed.count(), 0);
    QVERIFY(m_port->isOpen());
    // The real result, cut across reads, still ends it.
    m_modem->send("\r\nNO CAR");
    // Lets the first half be read by itself, so the match has to carry over from one read to the
    // next.
    QTest::qWait(20);
    m_modem->send("RIER\r\n");
    QVERIFY(closed.wait(5000));
    QVERIFY(!m_port->isOpen());
  }

  void cancelConnectedCall() {
    connectCall();
    QSignalSpy closed(m_tapi.get(), &TApdTapiDevice::OnTapiPortClose);
    // The port is closed when this returns, while the close signal and the escape sequence may
    // follow from the event loop.
    m_tapi->CancelCall();
    QVERIFY(!m_port->isOpen());
    QTRY_COMPARE_WITH_TIMEOUT(closed.count(), 1, 5000);
    // A pseudo-terminal has no DTR: the dialer falls back to +++ and ATH0.
    QTRY_VERIFY_WITH_TIMEOUT(m_modem->commands.contains("ATH0"), 5000);
    QCOMPARE(m_modem->escapes, 1);
    // The line is free again for the next call.
    m_modem->commands.clear();
    connectCall();
  }

  // A program that ends right after its last window hung up a call still
  // finishes the escape sequence before the line goes.
  void quitWhileHangingUp() {
    connectCall();
    m_tapi->CancelCall();
    // The hang-up is counted by the class, not the object, so it is still running after the device
    // is gone.
    m_tapi.reset();
    QCOMPARE(TApdTapiDevice::hangupsRunning(), 1);
    // Quits on the first turn of the loop. The count is 0 as soon as exec() returns, so the
    // hang-up has to be completed before that.
    QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
    QCoreApplication::exec();
    QCOMPARE(TApdTapiDevice::hangupsRunning(), 0);
    QCOMPARE(m_modem->escapes, 1);
    QVERIFY(m_modem->commands.contains("ATH0"));
  }

  void cancelWhileDialling() {
    m_modem->dialReply.clear();
    QSignalSpy fail(m_tapi.get(), &TApdTapiDevice::OnTapiFail);
    QSignalSpy closed(m_tapi.get(), &TApdTapiDevice::OnTapiPortClose);
    m_tapi->Dial(QStringLiteral("5551234"));
    // Cancelling before the modem has the number would test the initialisation stage instead.
    QTRY_VERIFY_WITH_TIMEOUT(m_modem->commands.contains("ATDT5551234"), 5000);
    m_tapi->CancelCall();
    QVERIFY(!m_tapi->callInProgress());
    QVERIFY(fail.wait(5000));
    QTest::qWait(100);
    QCOMPARE(fail.count(), 1);
    // The port was never reported open, so cancelling counts as a failure with cfCancelled;
    // cancelConnectedCall() gets a close instead.
    QCOMPARE(closed.count(), 0);
    QCOMPARE(m_tapi->CallFailureCode, int(cfCancelled));
  }

  // Held by another program, or by a session of this one (a serial session
  // on the modem's port): the failure says which.
  void portInUse_data() {
    QTest::addColumn<bool>("ours");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("why");
    QTest::newRow("another program") << false << int(cfPortInUse) << "another program holds it";
    QTest::newRow("another session")
        << true << int(cfPortInUseHere) << "another session of this program holds it";
  }
  void portInUse() {
    QFETCH(bool, ours);
    QFETCH(int, code);
    QFETCH(QString, why);
    // Opened directly and not through the port class, so it counts as another program although it
    // lives in this process.
    QSerialPort other(m_pty->a());
    TApdWinsockPort session;
    // The same number as Test Modem in the modem list, hence the same terminal.
    session.ComNumber = 3;
    if (ours)
      session.Open(true);
    else
      QVERIFY(other.open(QIODevice::ReadWrite));
    QSignalSpy fail(m_tapi.get(), &TApdTapiDevice::OnTapiFail);
    m_tapi->Dial(QStringLiteral("1"));
    QVERIFY(fail.wait(5000));
    QCOMPARE(m_tapi->CallFailureCode, code);
    QVERIFY(TApdTapiDevice::FailureCodeMsg(code).contains(QLatin1String("in use")));
    // FailureCodeMsg() gives the general text for a code; lastFailureText() adds the port, the
    // device path and the holder of this call.
    QCOMPARE(m_tapi->lastFailureText(),
             QStringLiteral("COM3: port in use: %1 (%2)").arg(m_pty->a(), why));
  }

  void missingModemDevice() {
    // The name is in the list, so Dial() accepts it; the missing device comes out when the port is
    // opened and is reported by signal.
    m_tapi->SelectedDevice = QStringLiteral("Gone Modem");
    QSignalSpy fail(m_tapi.get(), &TApdTapiDevice::OnTapiFail);
    m_tapi->Dial(QStringLiteral("1"));
    QVERIFY(fail.wait(5000));
    QCOMPARE(fail.count(), 1);
    QCOMPARE(m_tapi->CallFailureCode, int(cfNoDevice));
    QVERIFY(m_tapi->lastFailureText().startsWith(QStringLiteral("COM4: no such device")));
  }

  void deviceVanishesDuringCall() {
    connectCall();
    QSignalSpy closed(m_tapi.get(), &TApdTapiDevice::OnTapiPortClose);
    // Both the modem's handle and the pair itself go, so the dialer loses its device without any
    // NO CARRIER.
    m_modem->close();
    m_pty->stop();
    QVERIFY(closed.wait(5000));
    QVERIFY(!m_port->isOpen());
    QVERIFY(!m_tapi->callInProgress());
  }
};

QTEST_GUILESS_MAIN(TestTapiDevice)
#include "tst_tapidevice.moc"
