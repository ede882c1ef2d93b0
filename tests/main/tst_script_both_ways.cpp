// One script file through qrl-fleet exec and through the window's "Run
// script...", each against its own logger simulator: the loggers receive the
// same bytes in the same order and both tell the same result.

#include "dialogs/modal.h"
#include "main/mainfrm.h"
#include "session/childfrm.h"

#include "loggersim.h"
#include "scriptedprompts.h"
#include "sessionconfigs.h"
#include "testenv.h"
#include "testfiles.h"

#include <QAction>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTest>

#include <csignal>
#include <memory>

using namespace qrl;

namespace {

constexpr int kRunMs = 60000;

// What a simulator's logger received, as its --verbose log spells it, one
// byte at a time, however the reads split it.
QString receivedBy(QProcess &sim) {
  stopLoggerSim(sim);
  QString received;
  for (const QByteArray &line : sim.readAllStandardError().split('\n')) {
    const qsizetype at = line.indexOf("] <- ");
    if (line.startsWith('[') && at > 0)
      received += QString::fromLatin1(line.mid(at + 5));
  }
  return received;
}

struct Outcome {
  QString message;
  QString received;
};

} // namespace

class TestScriptBothWays : public QObject {
  Q_OBJECT
private slots:
  void init();
  void cleanup();
  void sameBytesAndSameWords_data();
  void sameBytesAndSameWords();

private:
  // A simulator with `faults` logging what it receives, and a session file
  // `name` for it; the file's path, empty when the simulator did not come up.
  QString startSim(QProcess &sim, const QStringList &faults, const QString &name);
  Outcome throughTheFleet(const QStringList &faults, bool abort);
  Outcome throughTheWindow(const QStringList &faults, bool abort);

  std::unique_ptr<TestEnvironment> env;
  ScriptedPrompts *prompts = nullptr;
  ScriptedDialogs dialogs;
  QString scriptPath;
};

void TestScriptBothWays::init() {
  env = std::make_unique<TestEnvironment>();
  prompts = ScriptedPrompts::install();
  // The relay dialog a saved relay session opens with: the password is in the file.
  dialogs.answer = pressOk;
  dialogs.install();
  scriptPath = env->path("dialogue.txt");
}

void TestScriptBothWays::cleanup() {
  setModalRunner({});
  env.reset();
}

QString TestScriptBothWays::startSim(QProcess &sim, const QStringList &faults,
                                     const QString &name) {
  const quint16 port = startLoggerSim(sim, QStringList{"--verbose"} + faults);
  const QString session = env->path(name);
  return port != 0 && writeFile(session, simRelayConfig(port)) ? session : QString();
}

Outcome TestScriptBothWays::throughTheFleet(const QStringList &faults, bool abort) {
  QProcess sim;
  const QString session = startSim(sim, faults, "fleet.zvc");
  if (session.isEmpty())
    return {};
  QProcess fleet;
  fleet.setWorkingDirectory(env->path(""));
  fleet.start(QDir(qEnvironmentVariable("QRL_BUILD_DIR")).filePath("qrl-fleet"),
              {"exec", "--script", scriptPath, "--json", "--report", "report.json", session});
  if (abort) {
    // Ctrl+C once the script runs, as Abort in the window.
    QByteArray progress;
    QDeadlineTimer deadline(kRunMs);
    while (!progress.contains("running script") && !deadline.hasExpired() &&
           fleet.state() != QProcess::NotRunning) {
      fleet.waitForReadyRead(100);
      progress += fleet.readAllStandardError();
    }
    ::kill(pid_t(fleet.processId()), SIGINT);
  }
  if (!fleet.waitForFinished(kRunMs)) {
    fleet.kill();
    fleet.waitForFinished(5000);
    return {};
  }
  const QJsonArray rows = QJsonDocument::fromJson(readFile(env->path("report.json")))
                              .object()
                              .value("loggers")
                              .toArray();
  return {rows.isEmpty() ? QString() : rows[0].toObject().value("message").toString(),
          receivedBy(sim)};
}

Outcome TestScriptBothWays::throughTheWindow(const QStringList &faults, bool abort) {
  QProcess sim;
  const QString sessionFile = startSim(sim, faults, "window.zvc");
  if (sessionFile.isEmpty())
    return {};
  Outcome outcome;
  {
    TMainFrm frame(QStringList{sessionFile});
    frame.show();
    if (!QTest::qWaitFor([&] { return frame.sessions().size() == 1; }, 5000))
      return {};
    TChildFrm *session = frame.sessions().first();
    // The fleet starts once the banner told version and mode; so does the user.
    const bool menu = faults.contains("--menu");
    if (!QTest::qWaitFor(
            [&] {
              return session->LoggerVersion > 0 && session->terminalActive() &&
                     session->RunningMode != menu;
            },
            10000))
      return {};
    frame.UpdateCommandState();
    prompts->fileAnswers << scriptPath;
    frame.mnuRunScript->trigger();
    if (abort) {
      if (!QTest::qWaitFor([&] { return session->scriptRunning(); }, 5000))
        return {};
      session->CancelXfrBtn->click();
    }
    if (!QTest::qWaitFor([&] { return !prompts->messages.isEmpty(); }, kRunMs))
      return {};
    outcome.message = prompts->messages.last();
    // A failure stays in the red label after the box; a success shows none.
    const bool failed = outcome.message != "script done";
    if (failed != prompts->warnings.contains(outcome.message) ||
        failed != (session->ErrorLab->text() == outcome.message))
      outcome.message += " (box or red label wrong)";
    // The fleet says goodbye at its end; the user disconnects.
    frame.mnuDisconnect->trigger();
  }
  outcome.received = receivedBy(sim);
  return outcome;
}

void TestScriptBothWays::sameBytesAndSameWords_data() {
  QTest::addColumn<QByteArray>("script");
  QTest::addColumn<QStringList>("faults");
  QTest::addColumn<bool>("abort");
  QTest::addColumn<QString>("message");
  QTest::addColumn<QString>("received");
  const QByteArray status = "# the logger's status line\n"
                            "require-version 1.8\n"
                            "require-mode running\n"
                            "send STATUS\\r\n"
                            "expect serial number 5\n"
                            "send \"1\\r\"\n";
  QTest::newRow("success") << status << QStringList{} << false << "script done"
                           << "STATUS\\r1\\r\\x1a";
  QTest::newRow("expect that misses")
      << QByteArray("send STATUS\\r\nexpect \"never said\" 0.5\nsend NOT SENT\\r\n")
      << QStringList{} << false << "expected \"never said\" within 0.5 s (line 2)"
      << "STATUS\\r\\x1a";
  QTest::newRow("refused version") << status << QStringList{"--version", "1.7"} << false
                                   << "version 1.7 is below the 1.8 the script requires (line 2)"
                                   << "\\x1a";
  QTest::newRow("refused mode") << status << QStringList{"--menu"} << false
                                << "the logger is in menu mode; the script requires running "
                                   "(line 3)"
                                << "\\x1a";
  QTest::newRow("abort") << QByteArray("send STATUS\\r\nexpect \"never said\" 60\n")
                         << QStringList{} << true << "interrupted while running the script (line 2)"
                         << "STATUS\\r\\x1a";
  QTest::newRow("link lost mid-script")
      << status << QStringList{"--drop-after", "3"} << false
      << "link lost (line 5): the connection was closed by the other side"
      << "STA";
}

void TestScriptBothWays::sameBytesAndSameWords() {
  QFETCH(QByteArray, script);
  QFETCH(QStringList, faults);
  QFETCH(bool, abort);
  QFETCH(QString, message);
  QFETCH(QString, received);
  QVERIFY(writeFile(scriptPath, script));
  const Outcome fleet = throughTheFleet(faults, abort);
  const Outcome window = throughTheWindow(faults, abort);
  QCOMPARE(window.message, fleet.message);
  QCOMPARE(window.received, fleet.received);
  QCOMPARE(fleet.message, message);
  QCOMPARE(fleet.received, received);
}

QTEST_MAIN(TestScriptBothWays)
#include "tst_script_both_ways.moc"
