// qrl-fleet end to end: the program itself against several logger simulators on
// loopback (behind the relay, direct, and on a pseudo-terminal).

#include "loggersim.h"
#include "sessionconfigs.h"
#include "testfiles.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <memory>
#include <sys/resource.h>

namespace {

constexpr int kStartMs = 10000;
constexpr int kRunMs = 120000;
// Protocol waits on a 20 ms tick: the 144-tick request wait is 2.88 s.
const QByteArray kTickMs = "20";
const QByteArray kPassword = "Zq7-relay-secret";

QString buildPath(const QString &program) {
  return QDir(qEnvironmentVariable("QRL_BUILD_DIR")).filePath(program);
}

// One simulated logger, ended with the test.
struct Sim {
  QProcess process;
  quint16 port = 0;
  QString pty;
  QString store;

  ~Sim() { stopLoggerSim(process); }

  bool start(const QStringList &arguments, const QByteArray &password = kPassword) {
    const QByteArray line = launchLoggerSim(process, arguments, password, kStartMs);
    port = listeningPort(line);
    if (line.startsWith("pty "))
      pty = QString::fromLatin1(line.mid(4));
    return port != 0 || !pty.isEmpty();
  }
};

// RFC 4180 rows: quoted fields may hold commas and doubled quotes.
QList<QStringList> csvRows(const QByteArray &csv) {
  QList<QStringList> rows;
  QStringList row;
  QString field;
  bool quoted = false;
  const QString text = QString::fromUtf8(csv);
  for (int i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"')
        field += text[++i];
      else if (c == '"')
        quoted = false;
      else
        field += c;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      row << field;
      field.clear();
    } else if (c == '\n') {
      rows << (row << field);
      row.clear();
      field.clear();
    } else if (c != '\r') {
      field += c;
    }
  }
  return rows;
}

// Reads the run's progress until `count` events name `event`; returns how many did.
qsizetype waitForEvents(QProcess &fleet, const QByteArray &event, qsizetype count) {
  fleet.setReadChannel(QProcess::StandardError);
  QByteArray err;
  QDeadlineTimer deadline(kRunMs);
  while (err.count(event) < count && !deadline.hasExpired() && fleet.state() == QProcess::Running) {
    fleet.waitForReadyRead(100);
    err += fleet.readAllStandardError();
  }
  return err.count(event);
}

// Ctrl+C; the exit status once the run ended by itself, -1 if it did not.
int interruptFleet(QProcess &fleet) {
  ::kill(pid_t(fleet.processId()), SIGINT);
  if (!fleet.waitForFinished(kRunMs) || fleet.exitStatus() != QProcess::NormalExit)
    return -1;
  return fleet.exitCode();
}

struct FleetRun {
  int exitCode = -1;
  QProcess::ExitStatus status = QProcess::CrashExit;
  QByteArray out, err;
};

} // namespace

class TestFleet : public QObject {
  Q_OBJECT
private slots:
  void init();
  void upgradeAcrossSimulators();
  void probeAndConfigOnEveryLinkKind();
  void interruptEndsEveryLinkCleanly();
  void silentPeersAreReportedAfterTheBannerWait();
  void execAcrossSimulators();
  void interruptEndsEveryScriptCleanly();
  void heldLinesEndOnTheirOwn();
  void moreLinksThanTheFileLimitAllows();
  void hundredsOfLinksStartWhileOthersRun();
  void aLimitLoweredDuringTheRunMakesLoggersWait();
  void badScriptsAreRefusedBeforeAnyLink_data();
  void badScriptsAreRefusedBeforeAnyLink();

private:
  // A simulator and a session file for it; relay unless `direct`.
  Sim *addLogger(const QString &name, const QString &sn, const QStringList &faults = {},
                 bool direct = false, const QByteArray &simPassword = kPassword);
  QString sessionPath(const QString &name) const { return dir->filePath(name + ".zvc"); }
  // `fileLimit`: the open-file limit qrl-fleet starts with, soft and hard.
  void startFleet(QProcess &fleet, const QStringList &arguments, rlim_t fileLimit = 0);
  FleetRun runFleet(const QStringList &arguments, rlim_t fileLimit = 0);
  // `count` session files named NAMEnn for two relayed simulators, taken in turn.
  QStringList manyLoggers(const QString &name, int count);
  static QJsonObject rowOf(const QJsonArray &rows, const QString &session);
  // The rows of the JSON report the run wrote to report.json.
  QJsonArray reportRows() const {
    return QJsonDocument::fromJson(readFile(dir->filePath("report.json")))
        .object()
        .value("loggers")
        .toArray();
  }
  bool halfOpenLinks(quint16 port) const;

  std::unique_ptr<QTemporaryDir> dir;
  std::vector<std::unique_ptr<Sim>> sims;
};

void TestFleet::init() {
  sims.clear();
  dir = std::make_unique<QTemporaryDir>();
  QVERIFY(dir->isValid());
  QDir().mkpath(dir->filePath("config"));
}

Sim *TestFleet::addLogger(const QString &name, const QString &sn, const QStringList &faults,
                          bool direct, const QByteArray &simPassword) {
  auto sim = std::make_unique<Sim>();
  sim->store = dir->filePath("store-" + name);
  QStringList arguments{"--listen", "127.0.0.1:0", "--sn", sn, "--store", sim->store};
  if (!direct)
    arguments << "--relay"
              << "--user"
              << "op";
  if (!sim->start(arguments + faults, simPassword))
    return nullptr;
  QByteArray session = tcpConfig(sim->port);
  if (!direct)
    session += "SN=" + sn.toLatin1() + "\r\nUSR=op\r\n";
  if (!writeFile(sessionPath(name), session))
    return nullptr;
  sims.push_back(std::move(sim));
  return sims.back().get();
}

void TestFleet::startFleet(QProcess &fleet, const QStringList &arguments, rlim_t fileLimit) {
  auto environment = QProcessEnvironment::systemEnvironment();
  environment.insert("QRL_FLEET_PASSWORD", QString::fromLatin1(kPassword));
  environment.insert("QRL_TICK_MS", QString::fromLatin1(kTickMs));
  environment.insert("XDG_CONFIG_HOME", dir->filePath("config"));
  fleet.setProcessEnvironment(environment);
  fleet.setWorkingDirectory(dir->path());
  if (fileLimit > 0)
    fleet.setChildProcessModifier([fileLimit] {
      const rlimit limit{fileLimit, fileLimit};
      ::setrlimit(RLIMIT_NOFILE, &limit);
    });
  fleet.start(buildPath("qrl-fleet"), arguments);
}

FleetRun TestFleet::runFleet(const QStringList &arguments, rlim_t fileLimit) {
  QProcess fleet;
  startFleet(fleet, arguments, fileLimit);
  FleetRun run;
  if (!fleet.waitForFinished(kRunMs)) {
    fleet.kill();
    fleet.waitForFinished(5000);
    return run;
  }
  run.exitCode = fleet.exitCode();
  run.status = fleet.exitStatus();
  run.out = fleet.readAllStandardOutput();
  run.err = fleet.readAllStandardError();
  return run;
}

QStringList TestFleet::manyLoggers(const QString &name, int count) {
  const Sim *first = addLogger(name + "-a", "8001");
  const Sim *second = addLogger(name + "-b", "8002");
  if (!first || !second)
    return {};
  QStringList sessions;
  for (int i = 0; i < count; ++i) {
    const bool odd = i % 2;
    const QString session =
        dir->filePath(QStringLiteral("%1%2.zvc").arg(name).arg(i, 2, 10, QChar('0')));
    if (!writeFile(session, tcpConfig((odd ? second : first)->port) +
                                "SN=" + (odd ? "8002" : "8001") + "\r\nUSR=op\r\n"))
      return {};
    sessions << session;
  }
  return sessions;
}

QJsonObject TestFleet::rowOf(const QJsonArray &rows, const QString &session) {
  for (const QJsonValue &row : rows)
    if (row.toObject().value("session").toString().endsWith("/" + session + ".zvc"))
      return row.toObject();
  return {};
}

// A simulator's side of a link still established, or left waiting for our close.
bool TestFleet::halfOpenLinks(quint16 port) const {
  const QByteArray table = readFile("/proc/net/tcp") + readFile("/proc/net/tcp6");
  const QByteArray local = ":" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
  for (const QByteArray &line : table.split('\n')) {
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.size() > 3 && fields[1].endsWith(local) && (fields[3] == "01" || fields[3] == "08"))
      return true;
  }
  return false;
}

// Every fault a logger can show, side by side with loggers that take the
// firmware: each row says what happened to that logger, and only those that
// succeeded stored the file.
void TestFleet::upgradeAcrossSimulators() {
  const QByteArray firmware = randomBytes(30 * 1029 + 17, 1);
  const QString firmwarePath = dir->filePath("QRL250_v20.bin");
  QVERIFY(writeFile(firmwarePath, firmware));

  struct Case {
    QString name, sn;
    QStringList faults;
    bool direct = false;
    QByteArray simPassword = kPassword;
    QString result, message;
  };
  const QList<Case> cases{
      {"ok1", "1001", {}, false, kPassword, "ok", "Upgrading firmware succeeded!"},
      {"ok2", "1002", {}, false, kPassword, "ok", "Upgrading firmware succeeded!"},
      {"nak",
       "1003",
       {"--nak", "request"},
       false,
       kPassword,
       "failed",
       "Upgrading firmware failed, command not accepted!"},
      {"nakfile",
       "1004",
       {"--nak", "file"},
       false,
       kPassword,
       "failed",
       "Upgrading firmware failed, file not accepted!"},
      {"silent",
       "1005",
       {"--silent", "request"},
       false,
       kPassword,
       "failed",
       "Upgrading firmware failed, no reply to the request within 2.88 s!"},
      {"nofinal",
       "1006",
       {"--silent", "final"},
       false,
       kPassword,
       "failed",
       "Upgrading firmware failed, timeout occured!"},
      {"drop",
       "1007",
       {"--drop-after", "5000"},
       false,
       kPassword,
       "failed",
       "Upgrading firmware failed, link lost: "},
      {"old",
       "1008",
       {"--version", "1.7"},
       false,
       kPassword,
       "refused",
       "Upgrading firmware <V1.8 should be performed by yModem transfer from the \"Logger "
       "Maintenance Menu\"!"},
      {"menu",
       "1009",
       {"--menu"},
       false,
       kPassword,
       "refused",
       "Please quit the \"Logger Configuration Menu\" and return to \"Running-mode\" and try "
       "again!"},
      {"direct",
       "1010",
       {},
       true,
       kPassword,
       "refused",
       "no relay link established: a firmware upgrade needs one"},
      {"badpw",
       "1011",
       {},
       false,
       "other",
       "failed",
       "no relay link: the connection was closed by the other side after \"LINK_REFUSED: "
       "wrong user or password\""},
  };
  QStringList sessions;
  for (const Case &c : cases) {
    QVERIFY2(addLogger(c.name, c.sn, c.faults, c.direct, c.simPassword), qPrintable(c.name));
    sessions << sessionPath(c.name);
  }
  QVERIFY(writeFile(dir->filePath("modem.zvc"), "TYPE=TAPI\r\nPHONE=5551234\r\n"));
  sessions << dir->filePath("modem.zvc");

  const FleetRun run = runFleet(QStringList{"upgrade", "--firmware", firmwarePath, "--parallel",
                                            "4", "--json", "--report", "report.json"} +
                                sessions);
  QCOMPARE(run.status, QProcess::NormalExit);
  QCOMPARE(run.exitCode, 1);
  const QByteArray report = readFile(dir->filePath("report.json"));
  const QJsonArray rows = QJsonDocument::fromJson(report).object().value("loggers").toArray();
  QCOMPARE(rows.size(), sessions.size());
  for (int i = 0; i < sessions.size(); ++i)
    QCOMPARE(rows[i].toObject().value("session").toString(), sessions[i]);

  for (const Case &c : cases) {
    const QJsonObject row = rowOf(rows, c.name);
    QVERIFY2(row.value("result").toString() == c.result,
             qPrintable(c.name + ": " + row.value("result").toString() + ", " +
                        row.value("message").toString()));
    QVERIFY2(row.value("message").toString().startsWith(c.message),
             qPrintable(c.name + ": " + row.value("message").toString()));
    const QString stored = dir->filePath("store-" + c.name + "/QRL250_v20.bin");
    if (c.result == "ok") {
      QCOMPARE(readFile(stored), firmware);
      QCOMPARE(row.value("bytes").toInteger(), firmware.size());
      QCOMPARE(row.value("serial").toString(), c.sn);
      QCOMPARE(row.value("version").toDouble(), 1.9);
      QCOMPARE(row.value("mode").toString(), QString("running"));
    } else if (c.name == "nofinal") {
      // The logger kept the file but never said so: a failure all the same.
      QCOMPARE(readFile(stored), firmware);
    } else {
      QVERIFY2(!QFile::exists(stored), qPrintable(c.name));
    }
  }
  QCOMPARE(rowOf(rows, "menu").value("mode").toString(), QString("not running"));
  // A relay that refused the link never let the logger speak: its mode is not known.
  QCOMPARE(rowOf(rows, "badpw").value("mode").toString(), QString("unknown"));
  QCOMPARE(rowOf(rows, "modem").value("mode").toString(), QString("unknown"));
  QCOMPARE(rowOf(rows, "old").value("version").toDouble(), 1.7);
  const QJsonObject drop = rowOf(rows, "drop");
  QVERIFY(drop.value("bytes").toInteger() > 0);
  QVERIFY(drop.value("bytes").toInteger() < firmware.size());
  QCOMPARE(rowOf(rows, "modem").value("result").toString(), QString("refused"));
  // The password reaches the relays and nothing else.
  QVERIFY(!report.contains(kPassword));
  QVERIFY(!run.err.contains(kPassword));
}

// Probe reads serial, direct and relay links as the window does (serial: the
// carriage return after the open brings the banner); config sends each logger
// its own file and skips one without a file.
void TestFleet::probeAndConfigOnEveryLinkKind() {
  QVERIFY(addLogger("relay", "2001"));
  QVERIFY(addLogger("direct", "2002", {}, true));
  QVERIFY(addLogger("nofile", "2003"));
  auto serial = std::make_unique<Sim>();
  QVERIFY(serial->start({"--pty", "--sn", "2004", "--version", "2.1"}));
  QVERIFY(QDir().mkpath(dir->filePath("config/qrl-terminal")));
  QVERIFY(writeFile(dir->filePath("config/qrl-terminal/comports"),
                    "COM9=" + serial->pty.toLatin1() + "\n"));
  QVERIFY(writeFile(sessionPath("serial"), "TYPE=COM\r\nCOMPORT=9\r\nBAUDRATE=115200\r\n"));
  sims.push_back(std::move(serial));
  const QString port = QString::number(sims[0]->port);

  // A folder argument takes its .zvc files in name order.
  const FleetRun probe = runFleet({"probe", "--report", "probe.csv", dir->path()});
  QCOMPARE(probe.exitCode, 0);
  const QList<QStringList> rows = csvRows(readFile(dir->filePath("probe.csv")));
  QCOMPARE(rows.size(), 5);
  QCOMPARE(rows[0], QStringList({"session", "link", "serial", "version", "mode", "result",
                                 "message", "bytes", "seconds"}));
  auto withoutSeconds = [](QStringList row) { return row.mid(0, 8); };
  QCOMPARE(withoutSeconds(rows[1]),
           QStringList({sessionPath("direct"), "127.0.0.1:" + QString::number(sims[1]->port),
                        "2002", "1.9", "running", "ok", "probed", "0"}));
  QCOMPARE(withoutSeconds(rows[3]),
           QStringList({sessionPath("relay"), "127.0.0.1:" + port + ", link to :2001", "2001",
                        "1.9", "running", "ok", "probed", "0"}));
  QCOMPARE(withoutSeconds(rows[4]), QStringList({sessionPath("serial"), "COM9,115200,8,,None", "",
                                                 "2.1", "running", "ok", "probed", "0"}));

  const QString configs = dir->filePath("configs");
  QVERIFY(QDir().mkpath(configs));
  const QByteArray relayConfig = "INTERVAL=60\r\nNAME=relay logger\r\n";
  const QByteArray directConfig = randomBytes(3000, 2);
  QVERIFY(writeFile(configs + "/LOGGER_2001.cfg", relayConfig));
  QVERIFY(writeFile(configs + "/LOGGER_2002.cfg", directConfig));
  // A logger whose serial number would lead out of the folder to a file there.
  QVERIFY(addLogger("escape", "x/../../secret", {}, true));
  QVERIFY(QDir().mkpath(configs + "/LOGGER_x"));
  QVERIFY(writeFile(dir->filePath("secret.cfg"), "not for that logger"));
  const FleetRun config = runFleet({"config", "--config-dir", configs, "--json", dir->path()});
  QCOMPARE(config.exitCode, 1);
  const QJsonArray results =
      QJsonDocument::fromJson(config.out).object().value("loggers").toArray();
  QCOMPARE(results.size(), 5);
  QCOMPARE(rowOf(results, "escape").value("result").toString(), QString("skipped"));
  QCOMPARE(rowOf(results, "escape").value("message").toString(),
           QString("the serial number cannot name a file: LOGGER_x/../../secret.cfg"));
  QVERIFY(!QFile::exists(dir->filePath("store-escape/secret.cfg")));
  QCOMPARE(rowOf(results, "relay").value("message").toString(),
           QString("Updating configuration succeeded!"));
  QCOMPARE(rowOf(results, "direct").value("message").toString(),
           QString("Updating configuration succeeded!"));
  QCOMPARE(rowOf(results, "nofile").value("result").toString(), QString("skipped"));
  QCOMPARE(rowOf(results, "nofile").value("message").toString(),
           "no LOGGER_2003.cfg in " + configs);
  QCOMPARE(rowOf(results, "serial").value("result").toString(), QString("refused"));
  QCOMPARE(readFile(dir->filePath("store-relay/LOGGER_2001.cfg")), relayConfig);
  QCOMPARE(readFile(dir->filePath("store-direct/LOGGER_2002.cfg")), directConfig);
}

// Ctrl+C in the middle of the transfers: every link is ended (abort, SUB,
// close) before the program exits on its own, and the report is still written.
void TestFleet::interruptEndsEveryLinkCleanly() {
  const QString firmwarePath = dir->filePath("big.bin");
  QVERIFY(writeFile(firmwarePath, randomBytes(400 * 1024, 3)));
  QStringList sessions;
  for (int i = 0; i < 3; ++i) {
    QVERIFY(addLogger(QString("sim%1").arg(i), QString::number(3000 + i)));
    sessions << sessionPath(QString("sim%1").arg(i));
  }
  sessions << sessionPath("sim0"); // waits for a free link, never starts

  QProcess fleet;
  startFleet(fleet, QStringList{"upgrade", "--firmware", firmwarePath, "--parallel", "3",
                                "--report", "report.csv"} +
                        sessions);
  QVERIFY(fleet.waitForStarted(kStartMs));
  QCOMPARE(waitForEvents(fleet, "sending", 3), 3);
  for (const auto &sim : sims)
    QVERIFY(halfOpenLinks(sim->port)); // the check sees a link that is up
  QCOMPARE(interruptFleet(fleet), 130);

  const QList<QStringList> rows = csvRows(readFile(dir->filePath("report.csv")));
  QCOMPARE(rows.size(), 5);
  for (int i = 1; i <= 3; ++i) {
    QCOMPARE(rows[i][5], QString("interrupted"));
    QCOMPARE(rows[i][6], QString("interrupted while sending"));
    QVERIFY(rows[i][7].toInt() < 400 * 1024);
  }
  QCOMPARE(rows[4][5], QString("interrupted"));
  QCOMPARE(rows[4][6], QString("interrupted before it started"));
  for (const auto &sim : sims) {
    QTRY_VERIFY_WITH_TIMEOUT(!halfOpenLinks(sim->port), 10000);
    QVERIFY(!QFile::exists(sim->store + "/big.bin"));
  }
}

// A peer that takes the connection and says nothing, and a port nobody
// listens on: each row says which wait ran out.
void TestFleet::silentPeersAreReportedAfterTheBannerWait() {
  QTcpServer silent; // the kernel accepts for it; it never answers
  QVERIFY(silent.listen(QHostAddress::LocalHost));
  QTcpServer gone;
  QVERIFY(gone.listen(QHostAddress::LocalHost));
  const quint16 goneAt = gone.serverPort();
  gone.close();
  const QByteArray at = tcpConfig(silent.serverPort());
  QVERIFY(writeFile(sessionPath("direct"), at));
  QVERIFY(writeFile(sessionPath("relay"), at + "SN=4711\r\nUSR=op\r\n"));
  QVERIFY(writeFile(sessionPath("refused"), tcpConfig(goneAt)));

  const FleetRun run = runFleet({"probe", "--banner-wait", "1.5", "--json", dir->path()});
  QCOMPARE(run.exitCode, 1);
  const QJsonArray rows = QJsonDocument::fromJson(run.out).object().value("loggers").toArray();
  QCOMPARE(rows.size(), 3);
  QCOMPARE(rowOf(rows, "direct").value("message").toString(),
           QString("no version banner within 1.5 s"));
  QCOMPARE(rowOf(rows, "relay").value("message").toString(),
           QString("the relay did not establish the link within 1.5 s"));
  QCOMPARE(rowOf(rows, "refused").value("message").toString(),
           QString("Failed to connect to TCP-server"));
  for (const QJsonValue &row : rows)
    QCOMPARE(row.toObject().value("result").toString(), QString("failed"));
}

// One dialogue on twelve loggers, each with its own ending: the rows keep the
// order given, each transcript holds exactly what its logger sent (the
// simulator records what left its socket), the reply is the status line.
void TestFleet::execAcrossSimulators() {
  // Bytes the logger takes after the relay link: the first STATUS and three
  // bytes of the second.
  const QString dropAfter = QString::number(QByteArray("\rSTA").size());
  struct Case {
    QString name, sn;
    QStringList faults;
    bool direct = false;
    QString result, message, transcript;
  };
  const QString done = "script done";
  const QList<Case> cases{
      {"r1", "5001", {}, false, "ok", done, "5001"},
      {"d1", "5002", {}, true, "ok", done, "5002"},
      {"mute",
       "5003",
       {"--silent", "status"},
       false,
       "failed",
       "expected \"serial number\" within 3 s (line 9)",
       "5003"},
      {"r2", "5004", {"--version", "2.1"}, false, "ok", done, "5004"},
      {"menu",
       "5005",
       {"--menu"},
       false,
       "refused",
       "the logger is in menu mode; the script requires running (line 3)",
       "5005"},
      {"drop",
       "5006",
       {"--drop-after", dropAfter},
       false,
       "failed",
       "link lost (line 9): the connection was closed by the other side",
       "5006"},
      {"d2", "5007", {}, true, "ok", done, "5007"},
      {"old",
       "5008",
       {"--version", "1.7"},
       false,
       "refused",
       "version 1.7 is below the 1.8 the script requires (line 2)",
       "5008"},
      {"unsafe", "x/../5009", {}, true, "ok", done, "unsafe"},
      {"hidden", ".5011", {}, true, "ok", done, "hidden"},
      {"long", QString(300, '7'), {}, true, "ok", done, "long"},
      {"r3", "5010", {"--link-first"}, false, "ok", done, "5010"},
  };
  QStringList sessions;
  for (const Case &c : cases) {
    QVERIFY2(addLogger(c.name, c.sn,
                       c.faults + QStringList{"--record", dir->filePath(c.name + ".sent")},
                       c.direct),
             qPrintable(c.name));
    sessions << sessionPath(c.name);
  }
  std::swap(sessions[1], sessions[7]); // rows follow the order given, not the names
  const QString scriptPath = dir->filePath("status.txt");
  QVERIFY(writeFile(scriptPath, "# every logger's status line\n"
                                "require-version 1.8\n"
                                "require-mode running\n"
                                "send \\r\n"
                                "\n"
                                "expect Running 5\n"
                                "wait 0.1\n"
                                "send STATUS\\r\n"
                                "expect serial number 3\n"));
  const QString transcripts = dir->filePath("transcripts");
  const FleetRun run =
      runFleet(QStringList{"exec", "--script", scriptPath, "--transcript-dir", transcripts,
                           "--parallel", "4", "--json", "--report", "report.json"} +
               sessions);
  QCOMPARE(run.status, QProcess::NormalExit);
  QCOMPARE(run.exitCode, 1);
  const QJsonObject report =
      QJsonDocument::fromJson(readFile(dir->filePath("report.json"))).object();
  QCOMPARE(report.value("command").toString(), QString("exec"));
  const QJsonArray rows = report.value("loggers").toArray();
  QCOMPARE(rows.size(), sessions.size());
  for (int i = 0; i < sessions.size(); ++i)
    QCOMPARE(rows[i].toObject().value("session").toString(), sessions[i]);

  for (const Case &c : cases) {
    const QJsonObject row = rowOf(rows, c.name);
    QVERIFY2(row.value("result").toString() == c.result &&
                 row.value("message").toString() == c.message,
             qPrintable(c.name + ": " + row.value("result").toString() + ", " +
                        row.value("message").toString()));
    const QString store = dir->filePath("store-" + c.name);
    const QString reply =
        c.result == "ok" ? QString("Firmware %1 build 107, serial number %2, store %3")
                               .arg(c.name == "r2" ? QString("2.1") : QString("1.9"), c.sn, store)
                         : QString();
    QCOMPARE(row.value("reply").toString(), reply);
    // What left the simulator's socket is what the transcript holds, byte for byte.
    const QString transcript = transcripts + "/" + c.transcript + ".txt";
    QTRY_COMPARE_WITH_TIMEOUT(readFile(transcript), readFile(dir->filePath(c.name + ".sent")),
                              5000);
    QVERIFY2(readFile(transcript).contains("Logger Version"), qPrintable(c.name));
  }
  // The banner again after the CR, then nothing: the logger dropped the link
  // while it took the STATUS command.
  QVERIFY(readFile(transcripts + "/5006.txt").endsWith("SN=5006\r\nRunning\r\n"));
  QVERIFY(readFile(transcripts + "/5001.txt").startsWith("SN=5001\r\nLINK_ESTABLISHED\r\n"));
  QCOMPARE(QDir(transcripts).entryList(QDir::Files).size(), cases.size());
  QVERIFY(!run.err.contains(kPassword));
}

// Ctrl+C while loggers, one of them on a serial line, wait on an expect: each
// row says where its script was, each link is closed, each transcript written.
void TestFleet::interruptEndsEveryScriptCleanly() {
  QVERIFY(addLogger("relay", "6001"));
  QVERIFY(addLogger("direct", "6002", {}, true));
  auto serial = std::make_unique<Sim>();
  QVERIFY(serial->start({"--pty", "--sn", "6003"}));
  QVERIFY(QDir().mkpath(dir->filePath("config/qrl-terminal")));
  QVERIFY(writeFile(dir->filePath("config/qrl-terminal/comports"),
                    "COM9=" + serial->pty.toLatin1() + "\n"));
  QVERIFY(writeFile(sessionPath("serial"), "TYPE=COM\r\nCOMPORT=9\r\nBAUDRATE=115200\r\n"));
  sims.push_back(std::move(serial));
  const QString scriptPath = dir->filePath("wait.txt");
  QVERIFY(writeFile(scriptPath, "send STATUS\\r\nexpect \"never said\" 60\n"));
  const QString transcripts = dir->filePath("transcripts");

  QProcess fleet;
  startFleet(fleet,
             {"exec", "--script", scriptPath, "--transcript-dir", transcripts, "--report",
              "report.csv", sessionPath("relay"), sessionPath("direct"), sessionPath("serial")});
  QVERIFY(fleet.waitForStarted(kStartMs));
  QCOMPARE(waitForEvents(fleet, "running script", 3), 3);
  QCOMPARE(interruptFleet(fleet), 130);

  const QList<QStringList> rows = csvRows(readFile(dir->filePath("report.csv")));
  QCOMPARE(rows.size(), 4);
  QCOMPARE(rows[0].last(), QString("reply"));
  for (int i = 1; i <= 3; ++i) {
    QCOMPARE(rows[i][5], QString("interrupted"));
    QCOMPARE(rows[i][6], QString("interrupted while running the script (line 2)"));
  }
  // The banner came before the script; the answer to STATUS may not have.
  for (const QString &name : {"6001", "6002", "serial"})
    QVERIFY2(readFile(transcripts + "/" + name + ".txt").contains("Logger Version"),
             qPrintable(name));
  for (int i = 0; i < 2; ++i)
    QTRY_VERIFY_WITH_TIMEOUT(!halfOpenLinks(sims[i]->port), 10000);
}

// A logger whose line stops taking data fails with a row that says so while
// the others finish as usual; the deadline ends what nothing else would.
// Far more links asked for than the open-file limit allows: as many run at
// once as fit, it says so once, and every logger still gets its firmware.
void TestFleet::moreLinksThanTheFileLimitAllows() {
  const QByteArray firmware = randomBytes(3 * 1029 + 5, 6);
  const QString firmwarePath = dir->filePath("fw.bin");
  QVERIFY(writeFile(firmwarePath, firmware));
  const QStringList sessions = manyLoggers("many", 40);
  QCOMPARE(sessions.size(), 40);

  const FleetRun run = runFleet(QStringList{"upgrade", "--firmware", firmwarePath, "--parallel",
                                            "500", "--json", "--report", "report.json"} +
                                    sessions,
                                30);
  QCOMPARE(run.status, QProcess::NormalExit);
  QCOMPARE(run.exitCode, 0);
  const QJsonArray rows = reportRows();
  QCOMPARE(rows.size(), 40);
  for (const QJsonValue &row : rows)
    QCOMPARE(row.toObject().value("result").toString(), QString("ok"));
  QCOMPARE(run.err.count("open files"), 1);
  QVERIFY2(run.err.contains("40 links at once need more open files than the limit of 30 allows"),
           run.err.constData());
  QCOMPARE(readFile(dir->filePath("store-many-a/fw.bin")), firmware);
}

// More links than one pass of the runner starts: the later ones start from the
// event loop while the first are under way, and every logger gets its file.
void TestFleet::hundredsOfLinksStartWhileOthersRun() {
  const QByteArray firmware = randomBytes(2 * 1029 + 9, 7);
  const QString firmwarePath = dir->filePath("fw.bin");
  QVERIFY(writeFile(firmwarePath, firmware));
  const QStringList sessions = manyLoggers("many", 150);
  QCOMPARE(sessions.size(), 150);

  const FleetRun run = runFleet(QStringList{"upgrade", "--firmware", firmwarePath, "--parallel",
                                            "150", "--json", "--report", "report.json"} +
                                sessions);
  QCOMPARE(run.exitCode, 0);
  // All at once, as asked: the last links before the first has finished.
  const qsizetype lastLinking = run.err.indexOf("many149.zvc: linking");
  QVERIFY2(lastLinking >= 0 && lastLinking < run.err.indexOf(": ok: "), run.err.constData());
  const QJsonArray rows = reportRows();
  QCOMPARE(rows.size(), 150);
  for (int i = 0; i < rows.size(); ++i) {
    QCOMPARE(rows[i].toObject().value("session").toString(), sessions[i]);
    QCOMPARE(rows[i].toObject().value("result").toString(), QString("ok"));
  }
  QCOMPARE(readFile(dir->filePath("store-many-b/fw.bin")), firmware);
}

// Someone lowers the limit under a running fleet, below what its links hold:
// loggers that then find no descriptor wait for a link to end and are tried
// again, and none fails for it.
void TestFleet::aLimitLoweredDuringTheRunMakesLoggersWait() {
  const QString firmwarePath = dir->filePath("fw.bin");
  QVERIFY(writeFile(firmwarePath, randomBytes(20 * 1029, 7)));
  const QStringList sessions = manyLoggers("low", 36);
  QCOMPARE(sessions.size(), 36);
  QProcess fleet;
  startFleet(fleet, QStringList{"upgrade", "--firmware", firmwarePath, "--parallel", "12",
                                "--report", "report.csv"} +
                        sessions);
  QVERIFY(fleet.waitForStarted(kStartMs));
  // One read may bring more than six.
  QVERIFY(waitForEvents(fleet, "sending", 6) >= 6);
  const pid_t pid = pid_t(fleet.processId());
  const rlim_t open = rlim_t(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).count() - 2);
  const rlimit lowered{open - 4, open - 4};
  QCOMPARE(::prlimit(pid, RLIMIT_NOFILE, &lowered, nullptr), 0);
  QByteArray err;
  QDeadlineTimer deadline(kRunMs);
  while (fleet.state() == QProcess::Running && !deadline.hasExpired()) {
    fleet.waitForReadyRead(100);
    err += fleet.readAllStandardError();
  }
  err += fleet.readAllStandardError();
  QCOMPARE(fleet.state(), QProcess::NotRunning);
  QCOMPARE(fleet.exitCode(), 0);
  const QList<QStringList> rows = csvRows(readFile(dir->filePath("report.csv")));
  QCOMPARE(rows.size(), 37);
  for (const QStringList &row : rows.mid(1))
    QCOMPARE(row[5], QString("ok"));
  // Some were started a second time.
  QVERIFY2(err.count(": linking") > 36 - 12, err.right(2000).constData());
}

void TestFleet::heldLinesEndOnTheirOwn() {
  // More than the held socket and the port's buffer take together.
  const QByteArray firmware = randomBytes(200 * 1029, 5);
  const QString firmwarePath = dir->filePath("QRL250_v20.bin");
  QVERIFY(writeFile(firmwarePath, firmware));
  QVERIFY(addLogger("good", "7001"));
  QVERIFY(addLogger("held", "7002", {"--hold", "100000000@20000"}));
  const FleetRun upgrade = runFleet({"upgrade", "--firmware", firmwarePath, "--json", dir->path()});
  QCOMPARE(upgrade.exitCode, 1);
  QJsonArray rows = QJsonDocument::fromJson(upgrade.out).object().value("loggers").toArray();
  QCOMPARE(rowOf(rows, "good").value("result").toString(), QString("ok"));
  QCOMPARE(readFile(sims[0]->store + "/QRL250_v20.bin"), firmware);
  QCOMPARE(rowOf(rows, "held").value("result").toString(), QString("failed"));
  QCOMPARE(rowOf(rows, "held").value("message").toString(),
           QString("Upgrading firmware failed, the line stopped taking data!"));
  const qint64 heldBytes = rowOf(rows, "held").value("bytes").toInteger();
  // What the line took, not what was queued for it: the logger read 20,000
  // bytes and its socket holds a little more, far from the whole firmware.
  QVERIFY2(heldBytes >= 20000 - 1029 && heldBytes < firmware.size() / 2,
           qPrintable(QString::number(heldBytes)));

  const QString scriptPath = dir->filePath("slow.script");
  QVERIFY(writeFile(scriptPath, "wait 60\n"));
  QElapsedTimer clock;
  clock.start();
  const FleetRun exec =
      runFleet({"exec", "--script", scriptPath, "--deadline", "3", "--json", sessionPath("good")});
  QVERIFY(clock.elapsed() < 20000);
  rows = QJsonDocument::fromJson(exec.out).object().value("loggers").toArray();
  QCOMPARE(rowOf(rows, "good").value("result").toString(), QString("failed"));
  QCOMPARE(rowOf(rows, "good").value("message").toString(),
           QString("deadline of 3 s passed: while running script"));
}

void TestFleet::badScriptsAreRefusedBeforeAnyLink_data() {
  QTest::addColumn<QByteArray>("script");
  QTest::addColumn<QString>("error");
  QTest::newRow("unknown step")
      << QByteArray("send STATUS\\r\nexpect ok\nsent x\n")
      << "line 3: unknown step \"sent\": send, expect, wait, require-version or require-mode";
  QTest::newRow("bad escape") << QByteArray("# c\nsend STATUS\\R\n")
                              << "line 2: bad escape \"\\R\": use \\r, \\n, \\t, \\\\, "
                                 "\\\" or \\xHH";
  QTest::newRow("missing text") << QByteArray("send a\n\n\nexpect\n")
                                << "line 4: expect needs a text";
}

void TestFleet::badScriptsAreRefusedBeforeAnyLink() {
  QFETCH(QByteArray, script);
  QFETCH(QString, error);
  QTcpServer logger; // would see any link the run opened
  QVERIFY(logger.listen(QHostAddress::LocalHost));
  QVERIFY(writeFile(sessionPath("s"), tcpConfig(logger.serverPort())));
  const QString scriptPath = dir->filePath("bad.txt");
  QVERIFY(writeFile(scriptPath, script));
  const FleetRun run = runFleet({"exec", "--script", scriptPath, sessionPath("s")});
  QCOMPARE(run.exitCode, 2);
  QCOMPARE(QString::fromUtf8(run.err).trimmed(),
           QString("qrl-fleet: %1: %2").arg(scriptPath, error));
  QVERIFY(run.out.isEmpty());
  QVERIFY(!logger.waitForNewConnection(200));
}

QTEST_GUILESS_MAIN(TestFleet)
#include "tst_fleet.moc"
