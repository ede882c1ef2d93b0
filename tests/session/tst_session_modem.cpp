#include "comms/port.h"
#include "comms/tapidevice.h"
#include "session/childfrm.h"

#include "comtable.h"
#include "fakehost.h"
#include "fakemodem.h"
#include "ptypair.h"
#include "scriptedprompts.h"
#include "sessions.h"
#include "testenv.h"
#include "testfiles.h"

#include <QDir>
#include <QLabel>
#include <QTest>

#include <memory>

using namespace qrl;

// Modem sessions against a fake Hayes modem on a pseudo-terminal pair.
class TestSessionModem : public QObject {
  Q_OBJECT
private slots:
  void init();
  void cleanup();
  void failedCallClearsTheLink();
  void connectedCallThenDisconnect();

private:
  std::unique_ptr<TChildFrm> dial();

  std::unique_ptr<TestEnvironment> env;
  std::unique_ptr<FakeHost> host;
  std::unique_ptr<test::PtyPair> pty;
  std::unique_ptr<FakeModem> modem;
};

void TestSessionModem::init() {
  env = std::make_unique<TestEnvironment>();
  ScriptedPrompts::install();
  host = std::make_unique<FakeHost>();
  pty = std::make_unique<test::PtyPair>(env->path("."));
  QVERIFY(pty->start());
  QVERIFY(mapComPort(5, pty->a()));
  QVERIFY(writeFile(env->path("config/qrl-terminal/modems"), "Field Modem=COM5\n"));
  modem = std::make_unique<FakeModem>(pty->b());
  QVERIFY(modem->open());
}

void TestSessionModem::cleanup() {
  QTRY_COMPARE_WITH_TIMEOUT(TApdTapiDevice::hangupsRunning(), 0, 5000);
  modem.reset();
  pty.reset();
  host.reset();
  env.reset();
}

std::unique_ptr<TChildFrm> TestSessionModem::dial() {
  return createSession("TYPE=TAPI\r\nMODEM=Field Modem\r\nPHONE=0123456\r\n");
}

void TestSessionModem::failedCallClearsTheLink() {
  modem->dialReply = "BUSY";
  auto session = dial();
  QCOMPARE(session->StatusLab->text(), QStringLiteral("0123456 [DIALING, Please wait...]"));
  QVERIFY(!session->portOpen()); // Connect stays offered while dialling
  session->LoggerSN = "4711";
  session->LinkEstablished = true;
  QTRY_VERIFY_WITH_TIMEOUT(session->StatusLab->text().endsWith(" [NOT CONNECTED]"), 5000);
  const QString error = session->ErrorLab->text();
  QVERIFY(!error.isEmpty());
  QCOMPARE(error, error.trimmed());
  QVERIFY(error.contains("busy", Qt::CaseInsensitive));
  QVERIFY(session->LoggerSN.isEmpty());
  QVERIFY(!session->LinkEstablished);
  QVERIFY(!session->terminalActive());
}

void TestSessionModem::connectedCallThenDisconnect() {
  auto session = dial();
  QTRY_VERIFY_WITH_TIMEOUT(session->portOpen(), 5000);
  QCOMPARE(session->StatusLab->text(), QStringLiteral("0123456 [CONNECTED]"));
  QVERIFY(session->terminalShown());
  QTest::qWait(50);
  QCOMPARE(modem->data, QByteArray()); // no carriage return on a modem link
  session->Disconnect();
  QTRY_COMPARE(session->StatusLab->text(), QStringLiteral("0123456 [NOT CONNECTED]"));
  QVERIFY(!modem->data.contains('\x1a')); // hanging up sends no SUB
  QVERIFY(!session->portOpen());

  // Destroying the window of a connected modem session does send it.
  session->Connect();
  // Reconnecting at once waits for the hang-up of a line without DTR.
  QTRY_VERIFY_WITH_TIMEOUT(session->portOpen(), 5000);
  QCOMPARE(modem->escapes, 1);
  QVERIFY(modem->commands.contains("ATH0"));
  modem->data.clear();
  session.reset();
  // The window goes at once; its call is hung up after the SUB byte, on a
  // line without DTR by the escape sequence and ATH0.
  QTRY_COMPARE_WITH_TIMEOUT(modem->escapes, 2, 5000);
  QCOMPARE(modem->data, QByteArray("\x1a"));
  QTRY_COMPARE_WITH_TIMEOUT(modem->commands.count("ATH0"), 2, 5000);
}

int main(int argc, char **argv) {
  QApplication app(argc, argv);
  TestSessionModem test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_session_modem.moc"
