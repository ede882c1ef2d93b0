#include "session/childfrm.h"
#include "session/sessionlog.h"
#include "view/findbar.h"
#include "view/terminalwidget.h"

#include "sessionfixture.h"
#include "testfiles.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTest>

#include <sys/stat.h>

using namespace qrl;

namespace {

const QDateTime kStart(QDate(2026, 12, 14), QTime(10, 38, 15, 123));

// The texts of a log's lines, each checked for its time stamp.
QStringList logTexts(const QByteArray &log) {
  static const QRegularExpression line(
      QStringLiteral("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} (.*)$"));
  QStringList texts;
  for (const QString &l : QString::fromUtf8(log).split('\n', Qt::SkipEmptyParts)) {
    const auto m = line.match(l);
    texts << (m.hasMatch() ? m.captured(1) : QStringLiteral("NO STAMP: ") + l);
  }
  return texts;
}

int modeOf(const QString &path) {
  struct stat info {};
  return stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

} // namespace

// The time-stamped log of a session, and the session's history and find as
// the session drives them.
class TestSessionLog : public SessionFixture {
  Q_OBJECT
private slots:
  void init() { setUpSession(); }
  void cleanup() { tearDownSession(); }

  void linesWithTheirTimes_data();
  void linesWithTheirTimes();
  void fullDiskKeepsLinesForLater();
  void newLogIsTheOwnersAlone();
  void logThatCannotOpenIsNotChosen();
  void sessionLogsReceivedAndTypedLinesBesideRawCapture();
  void olderSessionFilesSaveByteEqual();
  void findBarSearchesTheHistory();
};

void TestSessionLog::linesWithTheirTimes_data() {
  // Steps 100 ms apart: r received, s sent, p the pause after which open lines are written.
  QTest::addColumn<QList<QByteArray>>("steps");
  QTest::addColumn<QByteArray>("log");
  QTest::newRow("line split across reads")
      << QList<QByteArray>{"rabc", "rdef\r", "r\nghi\r\n"}
      << QByteArray("2026-12-14 10:38:15.123 abcdef\n2026-12-14 10:38:15.323 ghi\n");
  QTest::newRow("pause mid-line") << QList<QByteArray>{"rtemp=2", "p", "r1.5\r\n"}
                                  << QByteArray("2026-12-14 10:38:15.123 temp=2\n"
                                                "2026-12-14 10:38:15.323 1.5\n");
  QTest::newRow("CR, pause, LF: one line end")
      << QList<QByteArray>{"rx\r", "p", "r\n", "ry\n"}
      << QByteArray("2026-12-14 10:38:15.123 x\n2026-12-14 10:38:15.423 y\n");
  QTest::newRow("sent lines, written as they end")
      << QList<QByteArray>{"rcmd:", "sdi", "sr\r", "rdir\r\nok\r\n"}
      << QByteArray("2026-12-14 10:38:15.223 > dir\n"
                    "2026-12-14 10:38:15.123 cmd:dir\n"
                    "2026-12-14 10:38:15.423 ok\n");
  QTest::newRow("pasted text, CR LF line ends")
      << QList<QByteArray>{"sa=1\r\nb=2\r\n"}
      << QByteArray("2026-12-14 10:38:15.123 > a=1\n2026-12-14 10:38:15.123 > b=2\n");
  QTest::newRow("binary bytes") << QList<QByteArray>{QByteArray("r\x00\x1b\x7f\xe9\xb3"
                                                                "A\x07\r\n",
                                                                10)}
                                << QByteArray(
                                       "2026-12-14 10:38:15.123 <00><1B><7F>\xce\x98\xe2\x94\x82"
                                       "A<07>\n");
  QTest::newRow("LF CR gives an empty line")
      << QList<QByteArray>{"ra\n\rb\r\n"}
      << QByteArray("2026-12-14 10:38:15.123 a\n2026-12-14 10:38:15.123 \n"
                    "2026-12-14 10:38:15.123 b\n");
  // A stream without line ends never pauses: it still reaches the file.
  QTest::newRow("line open for a second, data still coming")
      << QList<QByteArray>(11, "rx")
      << QByteArray("2026-12-14 10:38:15.123 xxxxxxxxxx\n2026-12-14 10:38:16.123 x\n");
  // A typed line ends at its own line end: a pause while typing is no end.
  QTest::newRow("typed line across a pause")
      << QList<QByteArray>{"shel", "p", "slo\r"} << QByteArray("2026-12-14 10:38:15.123 > hello\n");
  QTest::newRow("typed line open for over a second")
      << (QList<QByteArray>(11, "sx") << "s\r")
      << QByteArray("2026-12-14 10:38:15.123 > xxxxxxxxxxx\n");
  QTest::newRow("line longer than the bound")
      << QList<QByteArray>{"r" + QByteArray(LineSplitter::kMaxLineBytes + 5, 'A')}
      << "2026-12-14 10:38:15.123 " + QByteArray(LineSplitter::kMaxLineBytes, 'A') +
             "\n2026-12-14 10:38:15.123 AAAAA\n";
  QTest::newRow("line of just the bound, then its end")
      << QList<QByteArray>{"r" + QByteArray(LineSplitter::kMaxLineBytes, 'A') + "\r\nB\r\n"}
      << "2026-12-14 10:38:15.123 " + QByteArray(LineSplitter::kMaxLineBytes, 'A') +
             "\n2026-12-14 10:38:15.123 B\n";
  // Cut where the plot cuts it: at the bound in received bytes, not written ones.
  QTest::newRow("long line of control bytes")
      << QList<QByteArray>{"r" + QByteArray(LineSplitter::kMaxLineBytes - 2, '\t') + "5 6\r\n"}
      << "2026-12-14 10:38:15.123 " + QByteArray("<09>").repeated(LineSplitter::kMaxLineBytes - 2) +
             "5 \n2026-12-14 10:38:15.123 6\n";
}

void TestSessionLog::linesWithTheirTimes() {
  QFETCH(QList<QByteArray>, steps);
  QFETCH(QByteArray, log);
  const QString path = env->path("site.log");
  writeFile(path, "earlier\n"); // appended to, never truncated
  SessionLog sessionLog;
  sessionLog.setFileName(path);
  sessionLog.start();
  QVERIFY(sessionLog.isOn());
  QDateTime now = kStart;
  for (const QByteArray &step : steps) {
    if (step.startsWith('r'))
      sessionLog.received(step.mid(1), now);
    else if (step.startsWith('s'))
      sessionLog.sent(step.mid(1), now);
    else
      sessionLog.endOpenLines();
    sessionLog.flush();
    now = now.addMSecs(100);
  }
  sessionLog.stop();
  QCOMPARE(readFile(path), "earlier\n" + log);
}

void TestSessionLog::fullDiskKeepsLinesForLater() {
  SessionLog sessionLog;
  QStringList reported;
  sessionLog.setErrorHandler([&](const QString &message) { reported << message; });
  sessionLog.setFileName("/dev/full"); // every write fails as on a full disk
  sessionLog.start();
  sessionLog.received("one\r\n", kStart);
  sessionLog.flush();
  sessionLog.received("two\r\n", kStart);
  sessionLog.flush();
  QCOMPARE(reported.size(), 1);
  QVERIFY(reported.first().contains("/dev/full"));
  QVERIFY(sessionLog.isOn());
  QVERIFY(sessionLog.unwrittenBytes() > 0);
  // Room again (here: another file): nothing was lost.
  sessionLog.setFileName(env->path("room.log"));
  QCOMPARE(logTexts(readFile(env->path("room.log"))), QStringList({"one", "two"}));
  QCOMPARE(sessionLog.unwrittenBytes(), 0);
  // A file that cannot be opened at all is reported, and the log stays off.
  SessionLog nowhere;
  nowhere.setErrorHandler([&](const QString &message) { reported << message; });
  nowhere.setFileName(env->path("no/such/folder/x.log"));
  nowhere.start();
  QVERIFY(!nowhere.isOn());
  QCOMPARE(reported.size(), 2);
}

// Typed lines hold the passwords given at the logger's prompts.
void TestSessionLog::newLogIsTheOwnersAlone() {
  SessionLog created;
  created.setFileName(env->path("new.log"));
  created.start();
  QVERIFY(created.isOn());
  QCOMPARE(modeOf(env->path("new.log")), 0600);
  // Moved on to another new file while on: the same.
  created.setFileName(env->path("moved.log"));
  QVERIFY(created.isOn());
  QCOMPARE(modeOf(env->path("moved.log")), 0600);
  // A file that exists keeps the mode its owner gave it.
  QVERIFY(writeFile(env->path("shared.log"), "earlier\n"));
  QVERIFY(chmod(QFile::encodeName(env->path("shared.log")).constData(), 0644) == 0);
  SessionLog appended;
  appended.setFileName(env->path("shared.log"));
  appended.start();
  QVERIFY(appended.isOn());
  QCOMPARE(modeOf(env->path("shared.log")), 0644);
}

void TestSessionLog::logThatCannotOpenIsNotChosen() {
  connectToFakeLogger();
  // A folder in the way of the log beside the session file chosen in Save As.
  QVERIFY(QDir().mkpath(env->path("site.log")));
  prompts->fileAnswers << env->path("site.zvc");
  session->SetTimeLog(true);
  QCOMPARE(prompts->fileDialogs.size(), 1);
  QCOMPARE(session->ConfigFileName, env->path("site.zvc"));
  QVERIFY(!session->timeLogRunning());
  QVERIFY(!session->timeLogChosen());
  QVERIFY(session->ErrorLab->text().startsWith("Cannot open log file " + env->path("site.log")));
  // Chosen again once the way is clear.
  QVERIFY(QDir().rmdir(env->path("site.log")));
  session->SetTimeLog(true);
  QVERIFY(session->timeLogRunning());
  QVERIFY(session->timeLogChosen());
  QCOMPARE(prompts->fileDialogs.size(), 1);
}

void TestSessionLog::sessionLogsReceivedAndTypedLinesBesideRawCapture() {
  logger = std::make_unique<FakeLogger>();
  session = createSessionFromFile(*env, tcpConfig(logger->port()) + "TIMELOG=1\r\n");
  QVERIFY(logger->accept());
  QTRY_VERIFY(session->terminalShown());
  QVERIFY(session->timeLogRunning());
  session->StartCapture();
  QCOMPARE(session->captureMode(), 1);

  const QByteArray first("Logger Version 1.9\r\nSN=4711\r\npartial");
  logger->write(first);
  QTRY_VERIFY(session->AdTerminal->screen().rowText(3).startsWith("partial"));
  QTest::qWait(int(scaled(SessionLog::kLinePause).count()) * 3); // a pause mid-line
  const QByteArray second(" rest\r\n\x01\xff\r\n");
  logger->write(second);
  QTRY_VERIFY(session->AdTerminal->screen().rowText(4).startsWith("\xff"));
  QTest::keyClicks(session->AdTerminal, "dir");
  QTest::keyClick(session->AdTerminal, Qt::Key_Return);
  QVERIFY(logger->waitFor(4));
  session.reset(); // closing writes and flushes everything

  QCOMPARE(logTexts(readFile(env->path("s.log"))),
           QStringList({"Logger Version 1.9", "SN=4711", "partial", " rest",
                        QString::fromUtf8("<01>\u00a0"), "> dir"}));
  // The raw capture is as it was: the bytes, nothing added.
  QCOMPARE(readFile(env->path("s.TXT")), first + second);
}

void TestSessionLog::olderSessionFilesSaveByteEqual() {
  Configuration older;
  // As the program has always saved them: a save also stores the camera size.
  older.setText(tcpConfig(1) + "COMPORT=3\r\nRECVPATH=/tmp\r\nCAMERASIZE=480\r\n");
  older.saveToFile(env->path("old.zvc"));
  const QByteArray before = readFile(env->path("old.zvc"));
  TChildFrm child(nullptr, env->path("old.zvc"));
  QCOMPARE(child.historyRows(), ScreenHistory::kDefaultRows);
  QVERIFY(!child.timeLogChosen());
  child.SetTimeLog(true);
  child.SetHistoryRows(1000);
  child.SaveConfiguration();
  const QByteArray chosen = readFile(env->path("old.zvc"));
  QVERIFY(chosen.contains("TIMELOG=1"));
  QVERIFY(chosen.contains("HISTORY=1000"));
  QVERIFY(QFile::exists(env->path("old.log")));
  child.SetTimeLog(false);
  child.SetHistoryRows(ScreenHistory::kDefaultRows);
  child.SaveConfiguration();
  QCOMPARE(readFile(env->path("old.zvc")), before);
  // A session file that never chose either saves as it came.
  TChildFrm untouched(nullptr, env->path("old.zvc"));
  untouched.SaveConfiguration();
  QCOMPARE(readFile(env->path("old.zvc")), before);
}

void TestSessionLog::findBarSearchesTheHistory() {
  connectToFakeLogger(QSize(900, 600));
  QTRY_VERIFY(session->terminalShown());
  session->show();
  QByteArray text = "ERROR 42 sensor lost\r\n";
  for (int i = 0; i < 300; ++i)
    text += "reading " + QByteArray::number(i) + "\r\n";
  logger->write(text);
  QTRY_VERIFY(session->AdTerminal->screen().history().count() > 250);
  session->EditFindClick();
  FindBar *bar = session->findBar();
  QVERIFY(bar->isVisible());
  bar->textEdit()->setText(QStringLiteral("error 42"));
  QVERIFY(session->AdTerminal->isScrolledBack());
  QCOMPARE(session->AdTerminal->currentMatch().line, session->AdTerminal->screen().firstLine());
  bar->caseBox()->setChecked(true);
  QCOMPARE(bar->statusText(), QStringLiteral("Not found"));
  bar->caseBox()->setChecked(false);
  bar->wrapBox()->setChecked(false);
  bar->findNext();
  QCOMPARE(bar->statusText(), QStringLiteral("No more matches"));
  // Escape closes the bar; typing goes to the logger and back to the live screen.
  QTest::keyClick(bar->textEdit(), Qt::Key_Escape);
  QVERIFY(!bar->isVisible());
  QTest::keyClick(session->AdTerminal, Qt::Key_X);
  QVERIFY(!session->AdTerminal->isScrolledBack());
}

QTEST_MAIN(TestSessionLog)
#include "tst_session_log.moc"
