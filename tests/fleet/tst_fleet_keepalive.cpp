#include "loggersim.h"
#include "netcut.h"
#include "sessionconfigs.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// qrl-fleet against a relay whose far end stops answering: the link is cut by
// a firewall rule in the test's own network namespace, which qrl-fleet and the
// simulator share.
class TestFleetKeepAlive : public QObject {
  Q_OBJECT

  // Whether a connection to `port` is up, as the kernel sees it.
  static bool established(quint16 port) {
    QString out;
    return test::runTool(
               QStringLiteral("ss"),
               {"-Htn", "state", "established", QStringLiteral("( dport = :%1 )").arg(port)},
               out) &&
           !out.trimmed().isEmpty();
  }

private slots:
  void initTestCase() {
    const QString failure = test::enterOwnNetwork();
    if (!failure.isEmpty())
      QFAIL(qPrintable(failure));
  }

  void cleanup() { test::healTcpPorts(); }

  // The row names the silence, long before the banner wait or the deadline.
  void silentFarEndEndsTheRow() {
    QProcess sim;
    const quint16 port = startLoggerSim(sim);
    QVERIFY(port != 0);
    QTemporaryDir dir;
    QFile session(dir.filePath("s.zvc"));
    QVERIFY(session.open(QIODevice::WriteOnly));
    session.write(simRelayConfig(port));
    session.close();
    QFile script(dir.filePath("s.txt"));
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("wait 60\n");
    script.close();

    QProcess fleet;
    fleet.start(qEnvironmentVariable("QRL_BUILD_DIR") + "/qrl-fleet",
                {"exec", "--script", script.fileName(), "--keepalive", "1", "--banner-wait", "60",
                 "--deadline", "60", session.fileName()});
    QDeadlineTimer up(10000);
    while (!established(port) && !up.hasExpired())
      QTest::qWait(20);
    QString error;
    QVERIFY2(test::cutTcpPort(port, error), qPrintable(error));
    QVERIFY(fleet.waitForFinished(30000));
    const QByteArray report = fleet.readAllStandardOutput();
    QVERIFY2(report.contains("no answer from the far end for 5 s"), report.constData());
    stopLoggerSim(sim);
  }
};

QTEST_GUILESS_MAIN(TestFleetKeepAlive)
#include "tst_fleet_keepalive.moc"
