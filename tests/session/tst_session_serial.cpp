/*
 * Drives whole serial sessions and checks both sides of the line: the labels and state of the
 * session, and the bytes that reach the logger's end. The two ends are joined before a test
 * begins, and creating a session from configuration text also connects it, so its state can be
 * read as soon as it exists. Traffic needs the event loop: readLogger() and the QTRY macros keep
 * it turning while they wait. Sessions are locals of the tests, so they have closed their port
 * before cleanup() takes the line away.
 */
#include "comms/port.h"
#include "platform/paths.h"
#include "session/childfrm.h"
#include "view/terminalwidget.h"

#include "comtable.h"
#include "fakehost.h"
#include "ptypair.h"
#include "scriptedprompts.h"
#include "sessions.h"
#include "testenv.h"

#include <QFile>
#include <QLabel>
#include <QSerialPort>
#include <QTest>

#include <memory>

using namespace qrl;

// Serial sessions on a socat pseudo-terminal pair: COM1 is one end, the test
// holds the other like the logger would.
class TestSessionSerial : public QObject {
  Q_OBJECT
private slots:
  void init();
  void cleanup();
  void statusTexts_data();
  void statusTexts();
  void portThatCannotOpen();
  void portHeldByAnotherSession();
  void disconnectAndDestroySendSub();
  void stateTextsFromTheLogger();

private:
  QByteArray readLogger(int atLeast);

  std::unique_ptr<TestEnvironment> env;
  std::unique_ptr<test::PtyPair> pty;
  std::unique_ptr<FakeHost> host;
  // The far end of the line: what the session sends is read here, and what the test writes here is
  // the logger talking.
  std::unique_ptr<QSerialPort> logger;
  ScriptedDialogs dialogs;
};

// The pair is made inside the environment's folder, so the environment comes first, and COM1 is
// mapped only after the pair has started. A QVERIFY that fails here keeps the test itself from
// running.
void TestSessionSerial::init() {
  env = std::make_unique<TestEnvironment>();
  ScriptedPrompts::install();
  // This one object serves all tests, so what the last one left in it is dropped before it is
  // installed again.
  dialogs = {};
  dialogs.install();
  host = std::make_unique<FakeHost>();
  pty = std::make_unique<test::PtyPair>(env->path("."));
  QVERIFY(pty->start());
  QVERIFY(mapComPort(1, pty->a()));
  logger = std::make_unique<QSerialPort>(pty->b());
  // Opened before any session exists, so that the carriage return a session sends on connecting
  // finds a reader.
  QVERIFY(logger->open(QIODevice::ReadWrite));
}

// The logger's end is closed before its pair goes, and the environment goes last because the pair
// was made in its folder.
void TestSessionSerial::cleanup() {
  logger.reset();
  pty.reset();
  host.reset();
  setModalRunner({});
  env.reset();
}

// Returns when atLeast bytes are there or 3 seconds have passed, with whatever has come by then.
// It can return more than was asked for, so comparing the result with one expected byte also
// catches extra bytes that came along with it. A timeout gives a short or empty array, which fails
// the comparison in the caller.
QByteArray TestSessionSerial::readLogger(int atLeast) {
  QByteArray got;
  QDeadlineTimer deadline(3000);
  while (got.size() < atLeast && !deadline.hasExpired()) {
    if (logger->bytesAvailable() == 0)
      QTest::qWait(10); // the session's port drains its output from the event loop
    got += logger->readAll();
  }
  return got;
}

// The expected text lists port, baud rate, data bits, stop bits, parity and flow control. Missing
// stop bits leave their field empty, hence the two commas in "8,,None".
void TestSessionSerial::statusTexts_data() {
  QTest::addColumn<QByteArray>("config");
  QTest::addColumn<QString>("status");
  QTest::newRow("defaults, stop bits missing")
      << QByteArray("TYPE=com\r\n") << "COM1,9600,8,,None [CONNECTED]";
  QTest::newRow("odd parity, two stop bits")
      << QByteArray("TYPE=COM\r\nBAUDRATE=19200\r\nSTOPBITS=2\r\nPARITY=1\r\n")
      << "COM1,19200,8,2,Odd [CONNECTED]";
  // Unlike missing stop bits, an unknown parity drops its comma too: the text ends in "8,1", not
  // "8,1,".
  QTest::newRow("unknown parity shows nothing")
      << QByteArray("TYPE=COM\r\nPARITY=7\r\nSTOPBITS=1\r\n") << "COM1,9600,8,1 [CONNECTED]";
  QTest::newRow("RS-485") << QByteArray("TYPE=COM\r\nFLOWCONTROL=3\r\n")
                          << "COM1,9600,8,,None,RS485-RTS [CONNECTED]";
  QTest::newRow("XON/XOFF, 7 data bits")
      << QByteArray("TYPE=COM\r\nDATABITS=7\r\nPARITY=2\r\nFLOWCONTROL=1\r\n")
      << "COM1,9600,7,,Even,XON/XOFF [CONNECTED]";
  // FLOWCONTROL=0 reads the same as no FLOWCONTROL at all in the first row: the field is left out.
  QTest::newRow("no flow control")
      << QByteArray("TYPE=COM\r\nFLOWCONTROL=0\r\n") << "COM1,9600,8,,None [CONNECTED]";
}

// The checks before readLogger() do not wait, so they also hold the session to having finished its
// connect by the time it is created.
void TestSessionSerial::statusTexts() {
  QFETCH(QByteArray, config);
  QFETCH(QString, status);
  auto session = createSessionFromFile(*env, config);
  QCOMPARE(session->StatusLab->text(), status);
  QCOMPARE(session->ErrorLab->text(), QString());
  QVERIFY(session->portOpen());
  QVERIFY(session->RunningMode);
  QVERIFY(session->terminalActive());
  QVERIFY(session->terminalShown());
  // The session wakes the logger with one carriage return.
  QCOMPARE(readLogger(1), QByteArray("\r"));
  // The last-session file was written at the end of the connect.
  Configuration last;
  QVERIFY(last.loadFromFile(lastSessionFile()));
  // The type is compared in capitals because the first row writes it as "com".
  QCOMPARE(last.value("TYPE").toUpper(), QByteArray("COM"));
}

// COM7 is not mapped by init(). The settings are still shown although the port failed, and the
// last-session file is written even then.
void TestSessionSerial::portThatCannotOpen() {
  auto session = createSessionFromFile(*env, "TYPE=COM\r\nCOMPORT=7\r\n");
  QCOMPARE(session->StatusLab->text(), QStringLiteral("COM7,9600,8,,None [NOT CONNECTED]"));
  QVERIFY(session->ErrorLab->text().contains("COM7"));
  QVERIFY(!session->portOpen());
  QVERIFY(!session->terminalShown());
  QVERIFY(!session->RunningMode);
  QVERIFY(QFile::exists(lastSessionFile()));
}

// The user is told which of the open windows holds the port.
void TestSessionSerial::portHeldByAnotherSession() {
  auto first = createSessionFromFile(*env, "TYPE=COM\r\n");
  QVERIFY(first->portOpen());
  // The title is set after the port was opened, so the message below has to take it from the
  // window at the time of the conflict, not from when the port was claimed.
  first->setWindowTitle(QStringLiteral("Pump station"));
  auto second = createSessionFromFile(*env, "TYPE=COM\r\n");
  QVERIFY(!second->portOpen());
  QCOMPARE(second->ErrorLab->text(),
           QStringLiteral("COM1: port in use: %1 (the session \"Pump station\" of this program "
                          "holds it)")
               .arg(pty->a()));
}

// The logger must get a SUB (0x1a) both when the user disconnects and when the window is
// destroyed. The carriage return is read off after each connect, otherwise it would stand before
// the SUB in the next comparison.
void TestSessionSerial::disconnectAndDestroySendSub() {
  auto session = createSessionFromFile(*env, "TYPE=COM\r\n");
  QCOMPARE(readLogger(1), QByteArray("\r"));
  // Set by hand, since no logger text arrives in this test: only a value other than 0 can show
  // that Disconnect() clears it.
  session->LoggerVersion = 1.9;
  session->Disconnect();
  QCOMPARE(readLogger(1), QByteArray("\x1a"));
  QVERIFY(!session->portOpen());
  QCOMPARE(session->StatusLab->text(), QStringLiteral("COM1,9600,8,,None [NOT CONNECTED]"));
  QCOMPARE(session->LoggerVersion, 0.0);
  QVERIFY(session->RunningMode); // closing does not change the mode

  session->Connect();
  QCOMPARE(readLogger(1), QByteArray("\r"));
  session.reset(); // window destroyed while connected
  QCOMPARE(readLogger(1), QByteArray("\x1a"));
}

// Follows the mode through the logger's own words: the version text sets LoggerVersion, the menu
// prompt ends running mode and "running" brings it back.
void TestSessionSerial::stateTextsFromTheLogger() {
  auto session = createSessionFromFile(*env, "TYPE=COM\r\n");
  readLogger(1);
  // Split across writes, in capitals, then the menu and back to running.
  logger->write("\r\nLOGGER VERS");
  logger->flush();
  // Lets the session take "LOGGER VERS" by itself, so the version text has to be recognised across
  // two reads.
  QTest::qWait(30);
  logger->write("ION 1.9 BUILD 107\r\nSN=4711\r\nSelect [0]: ");
  logger->flush();
  // Waiting for each state before the next write keeps the steps apart: if "running" were sent at
  // once, the short time in the menu could pass unseen.
  QTRY_COMPARE(session->LoggerVersion, 1.9);
  QTRY_VERIFY(!session->RunningMode);
  logger->write("0\r\nrunning\r\n");
  logger->flush();
  QTRY_VERIFY(session->RunningMode);
  // A serial link learns no serial number: the packet is armed for sockets only.
  QVERIFY(session->LoggerSN.isEmpty());
  // The screen shows what arrived.
  QTRY_VERIFY(session->AdTerminal->screen().rowText(2).startsWith("LOGGER VERSION 1.9 BUILD 107"));
}

int main(int argc, char **argv) {
  QApplication app(argc, argv);
  TestSessionSerial test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_session_serial.moc"
