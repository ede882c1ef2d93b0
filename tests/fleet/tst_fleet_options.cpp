// The fleet tool's command line, session folders and report format, in process.

#include "fleet/fleetoptions.h"
#include "fleet/fleetreport.h"
#include "console/consolescript.h"
#include "fleet/transcript.h"
#include "platform/version.h"

#include "testfiles.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace qrl;

// Each slot calls the option parser, the session collector or the report writers directly, so a
// failure points at that function and not at a child process. The slots share only dir, which
// init() replaces before each one, so files that one slot adds are gone for the next.
class TestFleetOptions : public QObject {
  Q_OBJECT
private slots:
  // Qt Test runs this before every test function and again before every data row of rejected(). A
  // failed check in here keeps that test function from running.
  void init();
  void rejected_data();
  void rejected();
  void helpAndVersion();
  void foldersGiveTheirSessionsInNameOrder();
  void upgradeTakesEverySetting();
  void execTakesScriptAndTranscripts();
  void scriptFromAPipeIsCapped();
  void reportQuotesWhatNeedsIt();
  void execReportHasTheReply();

private:
  QStringList arguments(const QString &line) const;
  // Owns the folder on disk: assigning a new one deletes the previous folder with everything in
  // it.
  std::unique_ptr<QTemporaryDir> dir;
};

void TestFleetOptions::init() {
  dir = std::make_unique<QTemporaryDir>();
  QVERIFY(writeFile(dir->filePath("a.zvc"), "TYPE=TCP\r\n"));
  QVERIFY(writeFile(dir->filePath("fw.bin"), "firmware"));
  // A folder that exists but holds no session, for the row "folder without sessions".
  QVERIFY(QDir().mkpath(dir->filePath("empty")));
  // The C++ literal writes a backslash and an r into the file, not a carriage return. Turning the
  // pair into one byte is the script parser's work, which execTakesScriptAndTranscripts() checks.
  QVERIFY(writeFile(dir->filePath("s.txt"), "send STATUS\\r\nexpect serial number 5\n"));
  QVERIFY(writeFile(dir->filePath("bad.txt"), "send STATUS\\r\n# next\nsendd x\n"));
}

// "@" in a line stands for the test's folder.
QStringList TestFleetOptions::arguments(const QString &line) const {
  // The program's name comes first, as in a real argument list. Splitting happens after "@" is
  // replaced and at every space, so no single argument in a test line can contain one. An empty
  // line leaves just the program's name.
  return QStringList{"qrl-fleet"} +
         QString(line).replace("@", dir->path()).split(' ', Qt::SkipEmptyParts);
}

// Each row is a command line and the whole text expected for it; "@" is replaced in both. A row
// keeps the rest of its line valid where it can, so that the message can come only from the fault
// it is named after.
void TestFleetOptions::rejected_data() {
  QTest::addColumn<QString>("line");
  QTest::addColumn<QString>("message");
  QTest::newRow("no command") << ""
                              << "name a command: probe, upgrade, config or exec (see --help)";
  QTest::newRow("unknown command") << "flash @/a.zvc"
                                   << "unknown command flash: probe, upgrade, config or exec";
  QTest::newRow("upgrade without firmware") << "upgrade @/a.zvc"
                                            << "upgrade needs --firmware FILE";
  QTest::newRow("missing firmware") << "upgrade --firmware @/none.bin @/a.zvc"
                                    << "cannot read the firmware file @/none.bin";
  QTest::newRow("config without folder") << "config @/a.zvc"
                                         << "config needs --config-dir DIR";
  // The path exists, so a check for mere existence would let it pass: it has to be a folder.
  QTest::newRow("config folder is a file") << "config --config-dir @/fw.bin @/a.zvc"
                                           << "no such folder: @/fw.bin";
  // The firmware file is there and readable; what is refused is the option together with this
  // command.
  QTest::newRow("firmware on probe") << "probe --firmware @/fw.bin @/a.zvc"
                                     << "--firmware belongs to upgrade";
  QTest::newRow("exec without script") << "exec @/a.zvc"
                                       << "exec needs --script FILE";
  QTest::newRow("missing script") << "exec --script @/none.txt @/a.zvc"
                                  << "cannot read the script @/none.txt: No such file or directory";
  QTest::newRow("bad script")
      << "exec --script @/bad.txt @/a.zvc"
      << "@/bad.txt: line 3: unknown step \"sendd\": send, expect, wait, require-version or "
         "require-mode";
  // A device says its size is 0 and never ends.
  QTest::newRow("endless script") << "exec --script /dev/zero @/a.zvc"
                                  << "the script /dev/zero is larger than 1048576 bytes";
  QTest::newRow("script on probe") << "probe --script @/s.txt @/a.zvc"
                                   << "--script belongs to exec";
  QTest::newRow("transcripts on config") << "config --config-dir @ --transcript-dir @/t @/a.zvc"
                                         << "--transcript-dir belongs to exec";
  // fw.bin is a regular file, so no folder can be made or used under that name.
  QTest::newRow("transcripts in a file")
      << "exec --script @/s.txt --transcript-dir @/fw.bin @/a.zvc"
      << "cannot write transcripts in @/fw.bin";
  QTest::newRow("no parallel links") << "probe --parallel 0 @/a.zvc"
                                     << "--parallel needs a number of at least 1";
  QTest::newRow("parallel not a number") << "probe --parallel many @/a.zvc"
                                         << "--parallel needs a number of at least 1";
  QTest::newRow("no banner wait") << "probe --banner-wait 0 @/a.zvc"
                                  << "--banner-wait needs a number of seconds above 0";
  QTest::newRow("no deadline") << "probe --deadline 0 @/a.zvc"
                               << "--deadline needs a number of seconds above 0";
  QTest::newRow("deadline not a number") << "probe --deadline nan @/a.zvc"
                                         << "--deadline needs a number of seconds above 0";
  // Zero is within the range here, unlike for the banner wait and the deadline, so the first bad
  // whole number is -1.
  QTest::newRow("negative keepalive") << "probe --keepalive -1 @/a.zvc"
                                      << "--keepalive needs a number of seconds from 0 to 7200";
  QTest::newRow("keepalive not a number") << "probe --keepalive soon @/a.zvc"
                                          << "--keepalive needs a number of seconds from 0 to 7200";
  QTest::newRow("no sessions") << "probe"
                               << "name at least one session file or folder";
  QTest::newRow("missing session") << "probe @/b.zvc"
                                   << "no such session file or folder: @/b.zvc";
  QTest::newRow("folder without sessions") << "probe @/empty"
                                           << "no .zvc session files found";
  QTest::newRow("Qt's own help") << "--help-all"
                                 << "Unknown option 'help-all'.";
}

void TestFleetOptions::rejected() {
  QFETCH(QString, line);
  QFETCH(QString, message);
  FleetOptions options;
  QString text;
  // Neither 0 nor 2, so a parser that leaves the exit code untouched fails the comparison below.
  int exitCode = -1;
  // False means that the program should end now, not that something is wrong: helpAndVersion()
  // gets false as well. The exit code tells the two apart, 2 for a refusal and 0 for printed text.
  QVERIFY(!parseFleetOptions(arguments(line), options, text, exitCode));
  QCOMPARE(exitCode, 2);
  QCOMPARE(text, QString(message).replace("@", dir->path()));
}

// Help and version print and end the program well, whatever else is given.
void TestFleetOptions::helpAndVersion() {
  // "-h exec" lacks the script that exec needs, yet help has to win over that error.
  for (const QString line : {"--version", "probe --version @/a.zvc", "--help", "-h exec"}) {
    FleetOptions options;
    QString text;
    int exitCode = -1;
    QVERIFY(!parseFleetOptions(arguments(line), options, text, exitCode));
    QCOMPARE(exitCode, 0);
    if (line.contains("version"))
      QCOMPARE(text, QStringLiteral("qrl-fleet %1\n").arg(QLatin1String(kPackageVersion)));
    else
      QVERIFY2(text.contains("--parallel <n>") && !text.contains("--help-all"), qPrintable(text));
  }
}

void TestFleetOptions::foldersGiveTheirSessionsInNameOrder() {
  QVERIFY(writeFile(dir->filePath("c.ZVC"), "TYPE=TCP\r\n"));
  QVERIFY(writeFile(dir->filePath("b.zvc"), "TYPE=TCP\r\n"));
  QVERIFY(writeFile(dir->filePath("notes.txt"), "not a session"));
  QString error;
  // b.zvc is named by itself and also lies in the folder, so it comes twice: duplicates are kept.
  // Sorting applies within a folder only; the arguments keep their order, which puts the first
  // b.zvc ahead of a.zvc. The suffix matches in either case, and notes.txt, fw.bin and the scripts
  // are left out.
  const QStringList files = collectSessionFiles({dir->filePath("b.zvc"), dir->path()}, error);
  QVERIFY(error.isEmpty());
  QCOMPARE(files, QStringList({dir->filePath("b.zvc"), dir->filePath("a.zvc"),
                               dir->filePath("b.zvc"), dir->filePath("c.ZVC")}));
}

void TestFleetOptions::upgradeTakesEverySetting() {
  FleetOptions options;
  QString text;
  int exitCode = -1;
  // The closing "@" names the folder itself, where init() has put a single session, a.zvc.
  QVERIFY(parseFleetOptions(arguments("upgrade --firmware @/fw.bin --parallel 50 --json "
                                      "--report @/r.json --banner-wait 2.5 --deadline 90 "
                                      "--keepalive 20 @"),
                            options, text, exitCode));
  QCOMPARE(options.task.action, FleetAction::Upgrade);
  QCOMPARE(options.task.firmwarePath, dir->filePath("fw.bin"));
  QCOMPARE(options.parallel, 50);
  QVERIFY(options.json);
  QCOMPARE(options.reportPath, dir->filePath("r.json"));
  // Fractions of a second survive: 2.5 becomes 2500 ms.
  QCOMPARE(options.task.bannerWait, std::chrono::milliseconds(2500));
  QCOMPARE(options.task.deadline, std::chrono::seconds(90));
  QCOMPARE(options.task.keepAlive, QByteArray("20"));
  QCOMPARE(options.sessionFiles, QStringList{dir->filePath("a.zvc")});
  QVERIFY(options.task.password.isEmpty()); // never from the command line
}

void TestFleetOptions::execTakesScriptAndTranscripts() {
  FleetOptions options;
  QString text;
  int exitCode = -1;
  QVERIFY(parseFleetOptions(
      arguments("exec --script @/s.txt --transcript-dir @/new/transcripts --parallel 3 @"), options,
      text, exitCode));
  QCOMPARE(options.task.action, FleetAction::Exec);
  QVERIFY(options.task.script);
  QCOMPARE(options.task.script->steps.size(), 2);
  QCOMPARE(options.task.script->steps[0].text, QByteArray("STATUS\r"));
  QVERIFY(options.task.transcripts);
  QCOMPARE(options.task.transcripts->path(), dir->filePath("new/transcripts"));
  // Parsing has an effect on disk: it creates the folder, including the missing parent "new".
  QVERIFY(QFileInfo(dir->filePath("new/transcripts")).isDir());

  FleetOptions probe;
  QVERIFY(parseFleetOptions(arguments("probe @"), probe, text, exitCode));
  QVERIFY(!probe.task.transcripts); // nothing written unless asked
}

// A pipe says its size is 0 too: 3 MB of good steps are refused all the same.
void TestFleetOptions::scriptFromAPipeIsCapped() {
  const QString fifo = dir->filePath("script.fifo");
  const QByteArray fifoName = QFile::encodeName(fifo);
  QVERIFY(mkfifo(fifoName.constData(), 0600) == 0);
  // The writer learns from a broken pipe that the reader has stopped.
  std::signal(SIGPIPE, SIG_IGN);
  // Opening a pipe for writing blocks until a reader opens it, and the parser is that reader, so
  // the writer needs a thread of its own.
  std::thread writer([&fifoName] {
    const int fd = ::open(fifoName.constData(), O_WRONLY);
    QByteArray chunk;
    // Whole 14-byte lines, so the script stays valid wherever a chunk ends: 4682 lines make 65548
    // bytes. The size is then the only ground for refusing it.
    while (chunk.size() < 64 * 1024)
      chunk += "send STATUS\\r\n";
    // 48 chunks, 3146304 bytes in all, would be sent if nobody stopped reading, three times the
    // limit of 1048576.
    for (qsizetype sent = 0; fd >= 0 && sent < 3 * 1024 * 1024; sent += chunk.size())
      if (::write(fd, chunk.constData(), chunk.size()) != chunk.size())
        break;
    if (fd >= 0)
      ::close(fd);
  });
  FleetOptions options;
  QString text;
  int exitCode = -1;
  const bool parsed =
      parseFleetOptions(arguments("exec --script @/script.fifo @/a.zvc"), options, text, exitCode);
  // Should the pipe never have been opened, a reader's visit lets the writer go.
  ::close(::open(fifoName.constData(), O_RDONLY | O_NONBLOCK));
  // Joined before any check: a failing QVERIFY returns from the function, and destroying a thread
  // that is still joinable ends the program. The thread also uses fifoName by reference.
  writer.join();
  QVERIFY(!parsed);
  QCOMPARE(exitCode, 2);
  QCOMPARE(text, QString("the script %1 is larger than 1048576 bytes").arg(fifo));
}

void TestFleetOptions::reportQuotesWhatNeedsIt() {
  FleetResult row;
  row.sessionFile = "/s/a,b.zvc";
  row.link = "127.0.0.1:4000, link to :4711";
  row.serialNumber = "47\"11";
  row.version = 1.85;
  row.running = false;
  row.outcome = FleetOutcome::Refused;
  row.message = "Please quit the \"Logger Configuration Menu\"\nnow";
  row.seconds = 1.24;
  // Only three fields are set, to show what the defaults print: empty serial and version, and a
  // mode of "unknown", which differs from the "not running" of an explicit false.
  FleetResult unlinked;
  unlinked.sessionFile = "/s/c.zvc";
  unlinked.outcome = FleetOutcome::Failed;
  unlinked.message = "Failed to connect to TCP-server";
  // A comma, a quote or a line break puts a field in quotes, and quotes inside are doubled: 47"11
  // becomes "47""11". Rows end in \r\n, while the break inside the message stays a bare \n.
  // Seconds are cut to one decimal, 1.24 to 1.2.
  QCOMPARE(reportCsv({row, unlinked}),
           QByteArray("session,link,serial,version,mode,result,message,bytes,seconds\r\n"
                      "\"/s/a,b.zvc\",\"127.0.0.1:4000, link to :4711\",\"47\"\"11\",1.85,"
                      "not running,refused,\"Please quit the \"\"Logger Configuration "
                      "Menu\"\"\nnow\",0,1.2\r\n"
                      "/s/c.zvc,,,,unknown,failed,Failed to connect to TCP-server,0,0.0\r\n"));
}

// The reply is one more column at the end, for exec only.
void TestFleetOptions::execReportHasTheReply() {
  FleetResult row;
  row.sessionFile = "/s/a.zvc";
  row.outcome = FleetOutcome::Ok;
  row.message = "script done";
  row.running = true;
  row.reply = "Firmware 1.9 build 107, serial number 4711";
  QCOMPARE(reportCsv({row}, true),
           QByteArray("session,link,serial,version,mode,result,message,bytes,seconds,reply\r\n"
                      "/s/a.zvc,,,,running,ok,script done,0,0.0,"
                      "\"Firmware 1.9 build 107, serial number 4711\"\r\n"));
  const QJsonObject exec = QJsonDocument::fromJson(reportJson("exec", {row}, true))
                               .object()["loggers"]
                               .toArray()[0]
                               .toObject();
  QCOMPARE(exec["reply"].toString(), row.reply);
  // The last argument is left out here, so the reply must stay away even though the row carries
  // one.
  const QJsonObject probe = QJsonDocument::fromJson(reportJson("probe", {row}))
                                .object()["loggers"]
                                .toArray()[0]
                                .toObject();
  QVERIFY(!probe.contains("reply"));
  QVERIFY(!reportCsv({row}).contains("reply"));

  // The JSON keys come in the CSV's column order, and the text stays JSON.
  const QByteArray json = reportJson("exec", {row, row}, true);
  // Finds keys in the raw text, in the order written; going through QJsonObject would lose that
  // order, since it sorts its keys. No value in this row may contain a quoted word followed by a
  // colon and a space.
  QRegularExpression keyPattern(QStringLiteral("\"(\\w+)\": "));
  QStringList keys;
  for (auto it = keyPattern.globalMatch(QString::fromUtf8(json)); it.hasNext();)
    keys << it.next().captured(1);
  const QString columns = "session,link,serial,version,mode,result,message,bytes,seconds,reply";
  // Twelve keys are the two outer ones, command and loggers, and the ten columns of the first row.
  QCOMPARE(keys.mid(0, 12).join(','), "command,loggers," + columns);
  // Two outer keys and ten for each of the two rows, 22, so nothing is left out or added in the
  // second row.
  QCOMPARE(keys.size(), 2 + 2 * 10);
  QJsonParseError error;
  QCOMPARE(QJsonDocument::fromJson(json, &error).object()["loggers"].toArray().size(), 2);
  QCOMPARE(error.error, QJsonParseError::NoError);
  QCOMPARE(QJsonDocument::fromJson(reportJson("probe", {})).object()["loggers"].toArray().size(),
           0);
}

// Runs the tests under a QCoreApplication, so no display is needed.
QTEST_GUILESS_MAIN(TestFleetOptions)
#include "tst_fleet_options.moc"
