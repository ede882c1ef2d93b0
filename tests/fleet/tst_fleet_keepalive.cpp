#include "loggersim.h"
#include "netcut.h"
#include "sessionconfigs.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

// qrl-fleet against a relay whose far end stops answering: the link is cut by
// a firewall rule in the test's own network namespace, which qrl-fleet and the
// simulator share.
class TestFleetKeepAlive : public QObject {
  Q_OBJECT
  QTemporaryDir dir;

  // Whether a connection to `port` is up, as the kernel sees it.
  static bool established(quint16 port) {
    QString out;
    return test::runTool(
               QStringLiteral("ss"),
               {"-Htn", "state", "established", QStringLiteral("( dport = :%1 )").arg(port)},
               out) &&
           !out.trimmed().isEmpty();
  }

  QString writeTestFile(const QString &name, const QByteArray &bytes) {
    QFile file(dir.filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
      return {};
    return file.fileName();
  }

  // Reads the tool's progress lines until one contains `event`.
  static bool waitForEvent(QProcess &fleet, QByteArray &progress, const QByteArray &event) {
    if (!fleet.waitForStarted(10000))
      return false;
    QDeadlineTimer deadline(20000);
    while (!progress.contains(event) && !deadline.hasExpired() &&
           fleet.state() == QProcess::Running) {
      fleet.waitForReadyRead(50);
      progress += fleet.readAllStandardError();
    }
    return progress.contains(event);
  }

private slots:
  void initTestCase() {
    const QString failure = test::enterOwnNetwork();
    if (!failure.isEmpty())
      QFAIL(qPrintable(failure));
    QVERIFY(dir.isValid());
  }

  void cleanup() { test::healTcpPorts(); }

  void silentFarEndEndsTheRow_data() {
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QByteArray>("cutOn"); // the progress event after which the link is cut
    QTest::addColumn<QString>("message");
    const QByteArray lost = "no answer from the far end for 5 s";
    QTest::newRow("linking") << QStringList{"exec"} << QByteArray("wait 60\n") << QByteArray()
                             << QString(lost);
    QTest::newRow("script waiting")
        << QStringList{"exec"} << QByteArray("wait 60\n") << QByteArray("running script")
        << QString("link lost (line 1): " + lost);
    // The cut comes a second before the send: its bytes are never acknowledged,
    // and the loss is found while the next step waits.
    QTest::newRow("script sending")
        << QStringList{"exec"}
        << QByteArray("wait 1\nsend " + QByteArray(4000, 'y') + "\\r\nexpect never-said 60\n")
        << QByteArray("running script") << QString("link lost (line 3): " + lost);
    QTest::newRow("upgrade sending")
        << QStringList{"upgrade", "--firmware", "fw.bin"} << QByteArray() << QByteArray("sending")
        << QString("Upgrading firmware failed, link lost: " + lost + "!");
  }
  // The row names the silence, long before the banner wait or the deadline,
  // whether the link idled, waited for the script's step or carried bytes.
  void silentFarEndEndsTheRow() {
    QFETCH(QStringList, command);
    QFETCH(QByteArray, script);
    QFETCH(QByteArray, cutOn);
    QFETCH(QString, message);
    QProcess sim;
    const quint16 port = startLoggerSim(sim, {"--store", dir.filePath("store")});
    QVERIFY(port != 0);
    const QString session = writeTestFile("s.zvc", simRelayConfig(port));
    QVERIFY(!session.isEmpty());
    QVERIFY(!writeTestFile("fw.bin", QByteArray(300000, 'f')).isEmpty());
    if (!script.isEmpty())
      command << "--script" << writeTestFile("s.txt", script);

    QProcess fleet;
    fleet.setWorkingDirectory(dir.path());
    fleet.start(qEnvironmentVariable("QRL_BUILD_DIR") + "/qrl-fleet",
                command + QStringList{"--keepalive", "1", "--banner-wait", "60", "--deadline", "60",
                                      session});
    QByteArray progress;
    if (cutOn.isEmpty()) {
      QDeadlineTimer up(10000);
      while (!established(port) && !up.hasExpired())
        QTest::qWait(20);
    } else {
      QVERIFY2(waitForEvent(fleet, progress, cutOn), progress.constData());
    }
    QString error;
    QVERIFY2(test::cutTcpPort(port, error), qPrintable(error));
    QElapsedTimer sinceCut;
    sinceCut.start();
    QVERIFY(fleet.waitForFinished(30000));
    qInfo("row ended %lld ms after the cut", qint64(sinceCut.elapsed()));
    const QByteArray report = fleet.readAllStandardOutput();
    QVERIFY2(report.contains(message.toUtf8()), report.constData());
    QVERIFY2(report.contains(",failed,"), report.constData());
    stopLoggerSim(sim);
  }

  // A far end that answers but has stopped reading is a held line, not a lost
  // one, even past the keepalive's limit; a deadline that passes meanwhile says
  // the line held it up, and for how long.
  void heldFarEndMeetsTheDeadline() {
    // Send buffers of a few kilobytes in this namespace, so the line backs up
    // right after the logger stops reading, as a relay's serial end does; on
    // loopback the kernel would take a few hundred kilobytes first.
    QFile sendBuffers("/proc/sys/net/ipv4/tcp_wmem");
    QVERIFY(sendBuffers.open(QIODevice::ReadOnly));
    const QByteArray usual = sendBuffers.readAll();
    sendBuffers.close();
    const auto setSendBuffers = [&sendBuffers](const QByteArray &sizes) {
      const bool written = sendBuffers.open(QIODevice::WriteOnly) && sendBuffers.write(sizes) > 0;
      sendBuffers.close();
      return written;
    };
    QVERIFY(setSendBuffers("4096 4096 4096\n"));
    const auto restore = qScopeGuard([&] { setSendBuffers(usual); });
    QProcess sim;
    const quint16 port =
        startLoggerSim(sim, {"--store", dir.filePath("store"), "--hold", "600000@20000"});
    QVERIFY(port != 0);
    const QString session = writeTestFile("s.zvc", simRelayConfig(port));
    QVERIFY(!writeTestFile("fw.bin", QByteArray(300000, 'f')).isEmpty());

    // A shorter tick speeds up the pump and the exchange's own limit for a
    // line that takes nothing (540 ticks: 10.8 s here), which the deadline
    // comes before; the keepalive's limit (5 s) passes first of all.
    QProcess fleet;
    auto environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QRL_TICK_MS", "20");
    fleet.setProcessEnvironment(environment);
    fleet.setWorkingDirectory(dir.path());
    fleet.start(
        qEnvironmentVariable("QRL_BUILD_DIR") + "/qrl-fleet",
        {"upgrade", "--firmware", "fw.bin", "--keepalive", "1", "--deadline", "8", session});
    QVERIFY(fleet.waitForFinished(30000));
    const QString report = QString::fromUtf8(fleet.readAllStandardOutput());
    const QRegularExpression held(
        "deadline of 8 s passed: while sending, the line stopped taking data \\((\\d+) bytes "
        "waiting for ([0-9.]+) s\\)");
    const QRegularExpressionMatch match = held.match(report);
    QVERIFY2(match.hasMatch(), qPrintable(report));
    QVERIFY(match.captured(1).toLongLong() > 0);
    QVERIFY(match.captured(2).toDouble() > 0);
    QVERIFY2(!report.contains("no answer"), qPrintable(report));
    stopLoggerSim(sim);
  }
};

QTEST_GUILESS_MAIN(TestFleetKeepAlive)
#include "tst_fleet_keepalive.moc"
