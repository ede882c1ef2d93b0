/*
 * Checks the client against a real partner process instead of scripted bytes: each test gets a
 * freshly started simulator, connects a session to its port as a relay client and waits for the
 * session's public state to change as the answers come in. One test follows a link from login to
 * disconnect, the other a login the relay turns down. The waits run the event loop, which the
 * session needs to receive anything.
 */
#include "comms/port.h"
#include "session/childfrm.h"
#include "view/terminalwidget.h"

#include "fakehost.h"
#include "loggersim.h"
#include "scriptedprompts.h"
#include "sessions.h"
#include "testenv.h"

#include <QLabel>
#include <QProcess>
#include <QTest>

#include <memory>

using namespace qrl;

// A relay session against the logger simulator, end to end.
class TestSessionSim : public QObject {
  Q_OBJECT
private slots:
  void init();
  void cleanup();
  void relaySessionLinksAndReadsTheLogger();
  void wrongPasswordIsShownAndClosed();

private:
  std::unique_ptr<TestEnvironment> env;
  std::unique_ptr<FakeHost> host;
  QProcess sim;
  // The port the simulator listens on, set anew by init(); 0 means that it did not start.
  quint16 port = 0;
};

void TestSessionSim::init() {
  env = std::make_unique<TestEnvironment>();
  ScriptedPrompts::install();
  host = std::make_unique<FakeHost>();
  port = startLoggerSim(sim);
  QVERIFY(port != 0);
}

// The session is a local of the test and is gone by now, so stopping the simulator cannot disturb
// a link still in use.
void TestSessionSim::cleanup() {
  stopLoggerSim(sim);
  host.reset();
  env.reset();
}

// The version and the serial number come from the simulator's output, so each is waited for; the
// later checks read what these waits have already brought about.
void TestSessionSim::relaySessionLinksAndReadsTheLogger() {
  auto session = createSession(simRelayConfig(port));
  QTRY_VERIFY_WITH_TIMEOUT(session->LinkEstablished, 5000);
  QTRY_COMPARE(session->LoggerVersion, 1.9);
  QTRY_COMPARE(session->LoggerSN, QByteArray("4711"));
  QVERIFY(session->RunningMode);
  // The relay passes the serial number before it reports the link.
  QVERIFY(session->StatusLab->text().endsWith("[LINK ESTABLISHED to SN: 4711]"));
  // The banner may stand on any row, depending on what was printed before it, so the 24 rows are
  // searched.
  bool bannerShown = false;
  for (int row = 1; row <= 24; ++row)
    bannerShown |= session->AdTerminal->screen().rowText(row).startsWith("Logger Version 1.9");
  QVERIFY(bannerShown);
  session->Disconnect();
  QVERIFY(!session->portOpen());
  // Disconnect() has to clear the version and the link at once: there is no wait between the call
  // and these checks.
  QCOMPARE(session->LoggerVersion, 0.0);
  QVERIFY(!session->LinkEstablished);
}

void TestSessionSim::wrongPasswordIsShownAndClosed() {
  auto session = createSession(simRelayConfig(port, "wrong"));
  // The end of the connection is waited for first. The error is read only after that, so the test
  // also shows that closing does not overwrite the relay's message.
  QTRY_VERIFY_WITH_TIMEOUT(session->StatusLab->text().endsWith(" [NOT CONNECTED]"), 5000);
  QVERIFY(!session->LinkEstablished);
  // The relay's own words, in red, as the fleet report has them.
  QCOMPARE(session->ErrorLab->text(), QStringLiteral("LINK_REFUSED: wrong user or password"));
}

int main(int argc, char **argv) {
  QApplication app(argc, argv);
  TestSessionSim test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_session_sim.moc"
