/*
 * Checks that a session notices a far end that falls silent without closing the connection,
 * reports it, and reconnects by itself. A simulator process serves the link, a rule on its port
 * cuts the traffic, and removing the rule lets the next attempt through. The same path runs once
 * idle and once in the middle of a firmware upgrade, where the error names the failed operation.
 */
#include "session/childfrm.h"
#include "view/terminalwidget.h"

#include "fakehost.h"
#include "loggersim.h"
#include "netcut.h"
#include "scriptedprompts.h"
#include "sessionconfigs.h"
#include "sessions.h"
#include "testenv.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QTest>

#include <memory>

using namespace qrl;

// A relay session whose far end stops answering: the link is cut by a firewall
// rule in the test's own network namespace, and later mended.
class TestSessionKeepAlive : public QObject {
  Q_OBJECT
  std::unique_ptr<TestEnvironment> env;
  std::unique_ptr<FakeHost> host;
  ScriptedPrompts *prompts = nullptr;
  ScriptedDialogs dialogs;

private slots:
  void initTestCase() {
    // Must succeed before any test runs, since the cuts are made in this namespace; a failure here
    // makes Qt Test skip the test functions.
    const QString failure = test::enterOwnNetwork();
    if (!failure.isEmpty())
      QFAIL(qPrintable(failure));
  }

  void init() {
    env = std::make_unique<TestEnvironment>();
    prompts = ScriptedPrompts::install();
    host = std::make_unique<FakeHost>();
    dialogs = {};
    dialogs.answer = pressOk;
    dialogs.install();
  }

  void cleanup() {
    // Runs after a failed check too, so a port left cut cannot spoil the next row.
    test::healTcpPorts();
    host.reset();
    setModalRunner({});
    env.reset();
  }

  void silentFarEnd_data() {
    QTest::addColumn<bool>("upgrading");
    QTest::addColumn<QString>("error");
    QTest::newRow("idle") << false << "Link lost: no answer from the far end for 5 s";
    QTest::newRow("mid-upgrade")
        << true << "Upgrading firmware failed, link lost: no answer from the far end for 5 s!";
  }
  // The session says why the link went, turns the terminal off and, as asked,
  // reconnects once the far end answers again.
  void silentFarEnd() {
    QFETCH(bool, upgrading);
    QFETCH(QString, error);
    QProcess sim;
    const quint16 port = startLoggerSim(sim, {"--store", env->path("store")});
    QVERIFY(port != 0);
    // Local to the test, so the session is gone before cleanup() resets the environment it was
    // created from.
    auto session =
        createSessionFromFile(*env, simRelayConfig(port) + "KEEPALIVE=1\r\nRECONNECT=1\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(session->LinkEstablished, 5000);
    if (upgrading) {
      writeFile(env->path("fw.bin"), QByteArray(300000, 'f'));
      session->StartFirmwareUpgrade(env->path("fw.bin"));
      // Progress of 2 shows the transfer is under way, so the cut lands inside the upgrade.
      QTRY_VERIFY_WITH_TIMEOUT(session->ProgressBar->value() >= 2, 10000);
    }

    QElapsedTimer sinceCut;
    sinceCut.start();
    QString failure;
    QVERIFY2(test::cutTcpPort(port, failure), qPrintable(failure));
    QTRY_COMPARE_WITH_TIMEOUT(session->ErrorLab->text(), error, 15000);
    qInfo("link lost %lld ms after the cut", qint64(sinceCut.elapsed()));
    // Only the interrupted upgrade raises a message; an idle loss is told by the label alone.
    QCOMPARE(prompts->messages, upgrading ? QStringList{error} : QStringList{});
    QVERIFY(!session->AdTerminal->isActive());
    // Awaited while the port is still cut, so that retrying is seen before the link can come back.
    QTRY_VERIFY_WITH_TIMEOUT(session->StatusLab->text().contains("reconnect attempt"), 5000);

    test::healTcpPorts();
    QTRY_VERIFY_WITH_TIMEOUT(session->StatusLab->text().contains("[LINK ESTABLISHED to SN: "),
                             40000);
    QVERIFY(session->AdTerminal->isActive());
    stopLoggerSim(sim);
  }
};

QTEST_MAIN(TestSessionKeepAlive)
#include "tst_session_keepalive.moc"
