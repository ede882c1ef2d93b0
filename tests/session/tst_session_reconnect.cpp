/*
 * Drives session windows through the loss and return of their link and checks what the user would
 * see. Four tests break the link from the far end, then poll the status label, the port state and
 * the reconnector while the event loop runs. The other two check the retry pauses and the stored
 * setting without breaking a link. Sessions are locals of the tests, so they are gone before the
 * shared environment is torn down.
 */
#include "comms/port.h"
#include "platform/paths.h"
#include "session/childfrm.h"
#include "session/reconnect.h"

#include "comtable.h"
#include "fakehost.h"
#include "loggersim.h"
#include "ptypair.h"
#include "scriptedprompts.h"
#include "sessions.h"
#include "testenv.h"

#include <QFile>
#include <QLabel>
#include <QProcess>
#include <QSerialPort>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>

using namespace qrl;

// Sessions that bring a dropped link back by themselves ("RECONNECT=1"):
// a serial adapter pulled and plugged back (a socat pair killed and started
// again under the same names), a relay restarted, and the user taking over.
class TestSessionReconnect : public QObject {
  Q_OBJECT
private slots:
  void init();
  void cleanup();
  void retryPausesGrowThenStayAtThirtySeconds();
  void serialDeviceComesBack();
  void relayRestartedOnTheSamePort();
  void disconnectEndsTheWait();
  void settingOffLeavesTheLinkDown();
  void settingSurvivesSaveAndReopen();

private:
  std::unique_ptr<TestEnvironment> env;
  std::unique_ptr<FakeHost> host;
  ScriptedDialogs dialogs;
};

void TestSessionReconnect::init() {
  env = std::make_unique<TestEnvironment>();
  ScriptedPrompts::install();
  host = std::make_unique<FakeHost>();
  // A fresh value drops whatever the previous test left in this member, which outlives the single
  // test.
  dialogs = {};
  dialogs.answer = pressOk; // the relay dialog that asks for the password at open
  dialogs.install();
}

// Undoes init() in reverse order, so the environment goes last.
void TestSessionReconnect::cleanup() {
  host.reset();
  setModalRunner({});
  env.reset();
}

// Attempts count from 1 and the pause doubles: attempt 5 gives 16 s, and attempt 6 would give 32 s
// but is held at 30 s.
void TestSessionReconnect::retryPausesGrowThenStayAtThirtySeconds() {
  QList<qint64> pauses;
  for (int attempt = 1; attempt <= 8; ++attempt)
    pauses << AutoReconnect::retryDelay(attempt).count();
  QCOMPARE(pauses, (QList<qint64>{1, 2, 4, 8, 16, 30, 30, 30}));
}

void TestSessionReconnect::serialDeviceComesBack() {
  test::PtyPair pty(env->path("."));
  QVERIFY(pty.start());
  QVERIFY(mapComPort(4, pty.a()));

  auto logger = std::make_unique<QSerialPort>(pty.b());
  QVERIFY(logger->open(QIODevice::ReadWrite));
  auto session = createSessionFromFile(*env, "TYPE=COM\r\nCOMPORT=4\r\nRECONNECT=1\r\n");
  QVERIFY(session->portOpen());
  session->StartCapture();
  QByteArray first;
  // The macro evaluates its expression on each poll, so the bytes read so far pile up in the
  // string. Opening a serial link sends one carriage return.
  QTRY_COMPARE(first += logger->readAll(), QByteArray("\r"));
  logger->write("before ");
  logger->waitForBytesWritten(1000);
  // "before " is 7 bytes with its space. Waiting for them here proves they reached the file before
  // the link goes.
  QTRY_VERIFY(QFile(session->CaptureFileName()).size() == 7);

  // This port object belongs to the pair that is about to vanish; a new one is opened once the
  // pair is back.
  logger.reset();
  pty.stop(); // the adapter is pulled
  QTRY_VERIFY_WITH_TIMEOUT(!session->portOpen(), 5000);
  QTRY_VERIFY(session->StatusLab->text().contains("waiting for COM4 (" + pty.a() + ") to return"));

  // The pair returns under the same names, so the COM4 mapping made above still leads to it.
  QVERIFY(pty.start()); // and plugged back
  logger = std::make_unique<QSerialPort>(pty.b());
  QVERIFY(logger->open(QIODevice::ReadWrite));
  QTRY_VERIFY_WITH_TIMEOUT(session->portOpen(), 5000);
  QVERIFY(session->StatusLab->text().endsWith(" [CONNECTED]"));
  QByteArray cr;
  QTRY_VERIFY((cr += logger->readAll()) == "\r");
  logger->write("after");
  logger->waitForBytesWritten(1000);
  // 7 bytes from before the loss plus 5 for "after": the capture carried on in the same file
  // instead of starting over.
  QTRY_VERIFY(QFile(session->CaptureFileName()).size() == 12);
  session->StopCapture();
  QFile capture(session->CaptureFileName());
  QVERIFY(capture.open(QIODevice::ReadOnly));
  QCOMPARE(capture.readAll(), QByteArray("before after"));
}

void TestSessionReconnect::relayRestartedOnTheSamePort() {
  QProcess sim;
  const quint16 port = startLoggerSim(sim);
  QVERIFY(port != 0);
  auto session = createSessionFromFile(*env, simRelayConfig(port) + "RECONNECT=1\r\n");
  QTRY_VERIFY_WITH_TIMEOUT(session->LinkEstablished, 5000);

  sim.kill();
  // The old process must be gone before its port can be taken again.
  sim.waitForFinished(5000);
  QTRY_VERIFY_WITH_TIMEOUT(session->StatusLab->text().contains("reconnect attempt"), 5000);

  QProcess again;
  // The session retries the port in its configuration, so the second simulator has to get exactly
  // that one.
  QCOMPARE(startLoggerSim(again, {}, port), port);
  // The link command goes out again with the password held in memory.
  QTRY_VERIFY_WITH_TIMEOUT(session->StatusLab->text().contains("[LINK ESTABLISHED to SN: "), 10000);
  QVERIFY(session->LinkEstablished);
  // Each connect writes the last-session file: the password never goes with it.
  QFile lastSession(lastSessionFile());
  QVERIFY(lastSession.open(QIODevice::ReadOnly));
  const QByteArray written = lastSession.readAll();
  QVERIFY(written.contains("SN=4711"));
  QVERIFY(!written.contains("PSW"));
  // The session goes first, or stopping the simulator would be one more lost link for it to retry.
  session.reset();
  stopLoggerSim(again);
}

void TestSessionReconnect::disconnectEndsTheWait() {
  QTcpServer server;
  QVERIFY(server.listen(QHostAddress::LocalHost));
  auto session = createSessionFromFile(*env, tcpConfig(server.serverPort()) + "RECONNECT=1\r\n");
  QVERIFY(server.waitForNewConnection(5000));
  QTcpSocket *peer = server.nextPendingConnection();
  QTRY_VERIFY(session->StatusLab->text().endsWith(" [CONNECTED]"));
  peer->close();
  // Disconnect has to arrive during the wait, otherwise the checks below would prove nothing.
  QTRY_VERIFY(session->reconnector()->waiting());
  session->Disconnect();
  QVERIFY(!session->reconnector()->waiting());
  QVERIFY(session->StatusLab->text().endsWith(" [NOT CONNECTED]"));
  // Longer than the first pause (1 s on the test's short tick is a few ms).
  QTest::qWait(200);
  // The first connection was already taken from the queue, so a pending one could only come from
  // another attempt.
  QVERIFY(!server.hasPendingConnections());
  QVERIFY(!session->portOpen());
}

void TestSessionReconnect::settingOffLeavesTheLinkDown() {
  QTcpServer server;
  QVERIFY(server.listen(QHostAddress::LocalHost));
  // Same loss as in the test above, but the configuration has no RECONNECT line.
  auto session = createSessionFromFile(*env, tcpConfig(server.serverPort()));
  QVERIFY(server.waitForNewConnection(5000));
  server.nextPendingConnection()->close();
  QTRY_VERIFY(session->StatusLab->text().endsWith(" [NOT CONNECTED]"));
  QTest::qWait(200);
  QVERIFY(!server.hasPendingConnections());
  QVERIFY(!session->reconnector()->waiting());
}

void TestSessionReconnect::settingSurvivesSaveAndReopen() {
  auto session = createSessionFromFile(*env, tcpConfig(1));
  // Cleared so that the check below shows the flag was set by changing the option.
  session->Unsaved = false;
  QVERIFY(!session->autoReconnect());
  session->SetAutoReconnect(true);
  QVERIFY(session->Unsaved);
  session->SaveConfiguration();
  auto reopened = std::make_unique<TChildFrm>(nullptr, env->path("s.zvc"));
  QVERIFY(reopened->autoReconnect());
  reopened->SetAutoReconnect(false);
  QVERIFY(reopened->Configuration.value("RECONNECT").isEmpty()); // off leaves no trace
}

int main(int argc, char **argv) {
  QApplication app(argc, argv);
  TestSessionReconnect test;
  // The exit code is the number of failed tests, 0 when all pass.
  return QTest::qExec(&test, argc, argv);
}

#include "tst_session_reconnect.moc"
