#include "comms/port.h"
#include "console/pacedsender.h"
#include "dialogs/pacingdialog.h"
#include "dialogs/spinedit.h"
#include "session/childfrm.h"
#include "session/sendline.h"
#include "view/terminalwidget.h"

#include "echoconsole.h"
#include "sessionfixture.h"
#include "testfiles.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QCompleter>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <sys/stat.h>

using namespace qrl;

namespace {

// Everything the session's port receives, whatever the screen keeps of it.
struct Recorder : ByteSink {
  QByteArray bytes;
  void receive(QByteArrayView received) override { bytes.append(received); }
};

int modeOf(const QString &path) {
  struct stat info {};
  return stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

struct PacingChoice {
  int charMs = 0;
  int lineMs = 0;
  QString waitFor;
  int timeoutMs = 5000;
  bool lfAsCr = false;
};

// Answers the pacing dialog as a user would: fills it, presses OK.
void choosePacing(ScriptedDialogs &dialogs, const PacingChoice &choice) {
  dialogs.answer = [choice](QDialog &dialog) {
    auto &pacing = dynamic_cast<TPacingDlg &>(dialog);
    pacing.CharDelaySpin->setValue(choice.charMs);
    pacing.LineDelaySpin->setValue(choice.lineMs);
    pacing.WaitForEdit->setText(choice.waitFor);
    pacing.WaitTimeoutSpin->setValue(choice.timeoutMs);
    pacing.LfAsCrCB->setChecked(choice.lfAsCr);
    return pressOk(dialog);
  };
  dialogs.install();
}

QByteArrayList brokerLines(int count) {
  QByteArrayList lines;
  for (int i = 1; i <= count; ++i)
    lines << QStringLiteral("BROKER_%1=mqtt.example.com:1883").arg(i, 2, 10, QChar('0')).toLatin1();
  return lines;
}

// How a paced send of a file ended, and everything the port received meanwhile.
struct PacedRun {
  PacedSender::Result result = PacedSender::Result::SendFailed;
  QByteArray received;
};

} // namespace

// Sending to the logger's console from a session: the send line, and texts
// sent at a pace against a logger the test plays and against the simulator.
class TestSessionSending : public SessionFixture {
  Q_OBJECT
private slots:
  void init() { setUpSession(); }
  PacedRun sendFilePaced(const QByteArray &text, const PacingChoice &choice, int waitMs) {
    writeFile(env->path("lines.txt"), text);
    ScriptedDialogs dialogs;
    choosePacing(dialogs, choice);
    QSignalSpy finished(session->pacedSender(), &PacedSender::finished);
    Recorder received;
    session->ApdComPort->attach(&received);
    session->SendTextFile(env->path("lines.txt"));
    PacedRun run;
    if (finished.wait(waitMs))
      run.result = finished.first().first().value<PacedSender::Result>();
    session->ApdComPort->detach(&received);
    run.received = received.bytes;
    return run;
  }
  void cleanup() {
    setModalRunner({});
    tearDownSession();
  }

  void sendLineBytes_data();
  void sendLineBytes();
  void redHexEntrySendsNothing();
  void sendLineChoicesAndHistoryFile();
  void sendLineOnClosedPort();
  void heldInputFollowsThePacedSend();
  void abortAndHeldInput_data();
  void abortAndHeldInput();
  void echoingConsoleTakesEveryLineWhole();
  void simulatorSlowConsoleTakesEveryLineWhole();
  void largeFileGoesWhole();
  void fileThatCannotBeRead_data();
  void fileThatCannotBeRead();
  void simulatorPromptWaitedFor();
  void simulatorPromptTimeout();
};

void TestSessionSending::sendLineBytes_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<bool>("hex");
  QTest::addColumn<int>("lineEnd");
  QTest::addColumn<QByteArray>("bytes");
  QTest::newRow("text, CR") << "status" << false << int(LineEnd::CR) << QByteArray("status\r");
  QTest::newRow("text, none") << "ab" << false << int(LineEnd::None) << QByteArray("ab");
  QTest::newRow("text, LF") << "ab" << false << int(LineEnd::LF) << QByteArray("ab\n");
  QTest::newRow("text, CR LF") << "ab" << false << int(LineEnd::CRLF) << QByteArray("ab\r\n");
  QTest::newRow("code page 437") << QString::fromUtf8("\u00e9\u2502") << false << int(LineEnd::None)
                                 << QByteArray("\x82\xb3");
  QTest::newRow("hex, none") << "01 a5 04" << true << int(LineEnd::None)
                             << QByteArray("\x01\xa5\x04");
  QTest::newRow("hex, CR LF") << "000D" << true << int(LineEnd::CRLF)
                              << QByteArray("\x00\x0d\r\n", 4);
  QTest::newRow("empty, CR") << "" << false << int(LineEnd::CR) << QByteArray("\r");
}

// The bytes exactly as chosen, on the typed keys' path: the log has them too.
void TestSessionSending::sendLineBytes() {
  QFETCH(QString, text);
  QFETCH(bool, hex);
  QFETCH(int, lineEnd);
  QFETCH(QByteArray, bytes);
  logger = std::make_unique<FakeLogger>();
  session = createSessionFromFile(*env, tcpConfig(logger->port()) + "TIMELOG=1\r\n");
  QVERIFY(logger->accept());
  QTRY_VERIFY(session->terminalShown());
  session->SetSendLine(true);
  SendLine *line = session->sendLine();
  QVERIFY(line->isVisibleTo(session.get()));
  line->hexBox()->setChecked(hex);
  line->setLineEnd(LineEnd(lineEnd));
  line->edit()->setText(text);
  QTest::keyClick(line->edit(), Qt::Key_Return);
  QVERIFY(logger->waitFor(bytes.size()));
  logger->drain(100);
  QCOMPARE(logger->received, bytes);
  QVERIFY(line->edit()->text().isEmpty());
  if (lineEnd == int(LineEnd::CR) && !hex) {
    session.reset();
    QVERIFY(readFile(env->path("s.log")).endsWith("> " + text.toUtf8() + "\n"));
  }
}

void TestSessionSending::redHexEntrySendsNothing() {
  connectToFakeLogger();
  session->SetSendLine(true);
  SendLine *line = session->sendLine();
  line->hexBox()->setChecked(true);
  for (const QString &entry : {QStringLiteral("01 A"), QStringLiteral("01 AZ")}) {
    line->edit()->setText(entry);
    QVERIFY(!line->entryError().isEmpty());
    QVERIFY(line->edit()->styleSheet().contains("red"));
    QCOMPARE(line->edit()->toolTip(), line->entryError());
    QTest::keyClick(line->edit(), Qt::Key_Return);
    QCOMPARE(line->edit()->text(), entry); // kept to be put right
  }
  logger->drain(150);
  QVERIFY(logger->received.isEmpty());
  QVERIFY(line->history().lines().isEmpty());
  // Put right, it turns back and sends.
  line->edit()->setText("01 AA");
  QVERIFY(line->edit()->styleSheet().isEmpty());
  QVERIFY(line->edit()->toolTip().isEmpty());
  QTest::keyClick(line->edit(), Qt::Key_Return);
  QVERIFY(logger->waitFor(3));
  QCOMPARE(logger->received, QByteArray("\x01\xaa\r"));
  // Escape hands the keyboard back to the terminal.
  QTRY_VERIFY(session->terminalShown());
  QCOMPARE(session->focusWidget(), line->edit());
  QTest::keyClick(line->edit(), Qt::Key_Escape);
  QCOMPARE(session->focusWidget(), session->AdTerminal);
}

void TestSessionSending::sendLineChoicesAndHistoryFile() {
  logger = std::make_unique<FakeLogger>();
  session = createSessionFromFile(*env, tcpConfig(logger->port()));
  QVERIFY(logger->accept());
  QTRY_VERIFY(session->terminalShown());
  QVERIFY(!session->sendLine()->isVisibleTo(session.get()));
  session->SetSendLine(true);
  QCOMPARE(session->Configuration.value("SENDLINE"), "1");
  QComboBox *ends = session->sendLine()->lineEndBox();
  ends->setCurrentIndex(ends->findText("LF"));
  emit ends->activated(ends->currentIndex());
  QCOMPARE(session->Configuration.value("SENDEOL"), "LF");
  ends->setCurrentIndex(ends->findText("CR"));
  emit ends->activated(ends->currentIndex());
  QVERIFY(session->Configuration.value("SENDEOL").isEmpty()); // the default is not stored
  ends->setCurrentIndex(ends->findText("CR LF"));
  emit ends->activated(ends->currentIndex());

  QLineEdit *edit = session->sendLine()->edit();
  for (const char *typed : {"PASSWORD 1234", "dir", "dir", "status"}) {
    edit->setText(typed);
    QTest::keyClick(edit, Qt::Key_Return);
  }
  QVERIFY(logger->waitFor(33));
  const QString historyFile = env->path("s.history");
  QCOMPARE(session->SendHistoryFileName(), historyFile);
  QCOMPARE(modeOf(historyFile), 0600); // passwords typed at prompts are in it
  QCOMPARE(readFile(historyFile), QByteArray("PASSWORD 1234\ndir\nstatus\n"));
  session->SaveConfiguration();
  session.reset();

  // Opened again: the line is there with its line end and its history.
  session = createSessionFromFile(*env, readFile(env->path("s.zvc")));
  QVERIFY(session->sendLine()->isVisibleTo(session.get()));
  QCOMPARE(session->sendLine()->lineEnd(), LineEnd::CRLF);
  edit = session->sendLine()->edit();
  edit->setText("half typed");
  QTest::keyClick(edit, Qt::Key_Up);
  QCOMPARE(edit->text(), "status");
  QTest::keyClick(edit, Qt::Key_Up);
  QCOMPARE(edit->text(), "dir");
  QTest::keyClick(edit, Qt::Key_Down);
  QTest::keyClick(edit, Qt::Key_Down);
  QCOMPARE(edit->text(), "half typed");
  // Ctrl+R finds an older line by what is typed.
  edit->setText("pass");
  QTest::keyClick(edit, Qt::Key_R, Qt::ControlModifier);
  QCompleter *finder = session->sendLine()->historyFinder();
  QCOMPARE(finder->completionCount(), 1);
  QCOMPARE(finder->currentCompletion(), "PASSWORD 1234");
}

void TestSessionSending::sendLineOnClosedPort() {
  connectToFakeLogger();
  session->Disconnect();
  session->SetSendLine(true);
  QLineEdit *edit = session->sendLine()->edit();
  edit->setText("status");
  QTest::keyClick(edit, Qt::Key_Return);
  QCOMPARE(edit->text(), "status"); // nothing lost
  QVERIFY2(session->ErrorLab->text().contains("not open"), qPrintable(session->ErrorLab->text()));
  QVERIFY(session->sendLine()->history().lines().isEmpty());
}

// Keys, pastes larger than the port's buffer and a send-line entry typed
// during a paced send wait for it to end, then follow it whole and in order;
// the entry is in the history only once it has gone.
void TestSessionSending::heldInputFollowsThePacedSend() {
  connectToFakeLogger();
  QTRY_VERIFY(session->terminalShown());
  ScriptedDialogs dialogs;
  choosePacing(dialogs, {5});
  QByteArray text;
  for (int i = 0; i < 100; ++i)
    text += char('a' + i % 26);
  QGuiApplication::clipboard()->setText(QString::fromLatin1(text));
  session->PasteSlowlyClick();
  QCOMPARE(dialogs.shown, QStringList({"TPacingDlg"}));
  QCOMPARE(session->Configuration.value("PACECHAR"), "5");
  QVERIFY(session->progressShown());
  QVERIFY(session->terminalActive()); // the echo is seen meanwhile
  QVERIFY(logger->waitFor(5));
  QTest::keyClicks(session->AdTerminal, "Z");
  const QByteArray big(8000, 'B'), small(500, 's');
  for (const QByteArray &paste : {big, small}) {
    QGuiApplication::clipboard()->setText(QString::fromLatin1(paste));
    session->EditPasteItemClick();
  }
  session->SetSendLine(true);
  session->sendLine()->edit()->setText("cmd");
  QTest::keyClick(session->sendLine()->edit(), Qt::Key_Return);
  QVERIFY(session->sendLine()->history().lines().isEmpty()); // held, not sent yet
  QVERIFY(logger->waitFor(10));
  QVERIFY(text.startsWith(logger->received)); // nothing in between
  const QByteArray all = text + "Z" + big + small + "cmd\r";
  QVERIFY(logger->waitFor(all.size()));
  logger->drain(100);
  QCOMPARE(logger->received, all);
  QTRY_VERIFY(!session->progressShown());
  QCOMPARE(session->sendLine()->history().lines(), QStringList({"cmd"}));
  QVERIFY(session->ErrorLab->text().isEmpty());
  QVERIFY(prompts->messages.isEmpty());
}

void TestSessionSending::abortAndHeldInput_data() {
  QTest::addColumn<QString>("waitFor");
  QTest::addColumn<bool>("inLine");
  QTest::newRow("in the middle of a line") << "" << true;
  QTest::newRow("between lines") << "OK" << false;
}

// "STATUS" typed during a paced send must never end a line that Abort cut
// short: the logger would store "PARAM_019=value_019_abcdSTATUS". Between
// lines it is a command of its own and follows.
void TestSessionSending::abortAndHeldInput() {
  QFETCH(QString, waitFor);
  QFETCH(bool, inLine);
  EchoConsole console;
  console.bufferBytes = 4096;
  console.storePause = std::chrono::milliseconds(inLine ? 0 : 2000);
  session = createSession(tcpConfig(console.port()));
  QTRY_VERIFY(console.connected());
  QTRY_VERIFY(session->terminalShown());
  QByteArray text;
  const int lines = 40;
  for (int i = 1; i <= lines; ++i)
    text += QStringLiteral("PARAM_%1=value_%1_abcdefgh\r\n").arg(i, 3, 10, QChar('0')).toLatin1();
  writeFile(env->path("params.txt"), text);
  ScriptedDialogs dialogs;
  choosePacing(dialogs, {inLine ? 10 : 0, 0, waitFor});
  session->SendTextFile(env->path("params.txt"));
  QTRY_VERIFY(session->pacedSender()->running());
  QTest::keyClicks(session->AdTerminal, "STATUS");
  QTest::keyClick(session->AdTerminal, Qt::Key_Return);
  if (inLine)
    QTRY_VERIFY_WITH_TIMEOUT(console.received.size() >= 2 * 30 + 12, 10000);
  else
    QTRY_VERIFY_WITH_TIMEOUT(session->pacedSender()->waitingForPrompt(), 10000);
  session->CancelXfrBtn->click();
  QTRY_COMPARE(prompts->warnings.size(), 1);
  QTest::qWait(inLine ? 200 : 2300);
  const QString message = prompts->warnings.first();
  // Every line the logger took is a line of the file, whole.
  QVERIFY(!console.stored.isEmpty());
  for (const QByteArray &line : console.stored.mid(0, console.stored.size() - (inLine ? 0 : 1)))
    QVERIFY2(text.contains(line + "\r\n"), line.constData());
  if (inLine) {
    QVERIFY2(!console.received.contains("STATUS"), console.received.constData());
    QVERIFY(!console.line.isEmpty());
    const QString where = QStringLiteral("in line %1 of %2, which was cut after %3 of its 30 bytes")
                              .arg(console.stored.size() + 1)
                              .arg(lines)
                              .arg(console.line.size());
    QVERIFY2(message.contains(where) && message.contains("not sent") &&
                 message.contains("7 bytes: \"STATUS\\r\""),
             qPrintable(message));
  } else {
    QCOMPARE(console.stored.last(), "STATUS");
    QVERIFY2(message.contains(QStringLiteral("after line 1 of %1").arg(lines)) &&
                 message.contains("follows"),
             qPrintable(message));
  }
  QTRY_VERIFY(!session->progressShown());
}

// 50 lines, each waited for with "OK", to a console that echoes them and
// loses what comes while it stores: the echoed word "BROKER" must not count
// as its answer, else the next line arrives while it stores and is cut.
void TestSessionSending::echoingConsoleTakesEveryLineWhole() {
  EchoConsole console;
  console.bufferBytes = 16;
  session = createSession(tcpConfig(console.port()));
  QTRY_VERIFY(console.connected());
  QTRY_VERIFY(session->terminalShown());
  const QByteArrayList lines = brokerLines(50);
  QCOMPARE(sendFilePaced(lines.join("\r\n") + "\r\n", {0, 0, "OK"}, 20000).result,
           PacedSender::Result::Done);
  QCOMPARE(console.stored, lines);
  QVERIFY(prompts->messages.isEmpty());
}

// A text file far larger than the port's 8 KB buffer, at full speed, whole.
void TestSessionSending::largeFileGoesWhole() {
  connectToFakeLogger();
  QTRY_VERIFY(session->terminalShown());
  QByteArray text;
  for (int i = 0; text.size() < 70 * 1024; ++i)
    text += "CHANNEL" + QByteArray::number(i) + ".NAME=Sensor " + QByteArray::number(i) + "\r\n";
  writeFile(env->path("big.cfg"), text);
  ScriptedDialogs dialogs;
  choosePacing(dialogs, {});
  session->SendTextFile(env->path("big.cfg"));
  QVERIFY(logger->waitFor(text.size(), 20000));
  QCOMPARE(logger->received, text);
  QTRY_VERIFY(!session->progressShown());
  QVERIFY(prompts->messages.isEmpty());
}

void TestSessionSending::fileThatCannotBeRead_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("reason");
  QTest::newRow("missing") << "missing.txt"
                           << "No such file";
  QTest::newRow("a folder") << "folder"
                            << "it is a folder";
  QTest::newRow("too large") << "huge.txt"
                             << "at most";
}

void TestSessionSending::fileThatCannotBeRead() {
  QFETCH(QString, name);
  QFETCH(QString, reason);
  QDir().mkpath(env->path("folder"));
  QFile huge(env->path("huge.txt"));
  QVERIFY(huge.open(QIODevice::WriteOnly) && huge.resize(17 * 1024 * 1024)); // sparse
  huge.close();
  connectToFakeLogger();
  ScriptedDialogs dialogs;
  choosePacing(dialogs, {});
  session->SendTextFile(env->path(name));
  QCOMPARE(prompts->errors.size(), 1);
  QVERIFY2(prompts->errors.first().contains(env->path(name)) &&
               prompts->errors.first().contains(reason),
           qPrintable(prompts->errors.first()));
  QVERIFY(dialogs.shown.isEmpty());
  QVERIFY(!session->progressShown());
  logger->drain(100);
  QVERIFY(logger->received.isEmpty());
}

// The same against the simulator's small console on a slow line, which
// echoes what it kept: every line comes back whole, followed by its "OK".
void TestSessionSending::simulatorSlowConsoleTakesEveryLineWhole() {
  linkToSimulator({"--baud", "2400", "--rx-buffer", "64"});
  QTRY_VERIFY(session->terminalShown());
  const QByteArrayList lines = brokerLines(30);
  const PacedRun run = sendFilePaced(lines.join("\r\n") + "\r\n", {0, 0, "OK", 5000, true}, 60000);
  QCOMPARE(run.result, PacedSender::Result::Done);
  qsizetype from = 0;
  for (const QByteArray &line : lines) {
    from = run.received.indexOf(line, from);
    QVERIFY2(from >= 0, qPrintable(line + " did not come back whole: " + run.received));
    QVERIFY2(run.received.mid(from + line.size()).trimmed().startsWith("OK"),
             run.received.mid(from).constData());
  }
}

// The simulator's menu prompt after each line: every line is answered.
void TestSessionSending::simulatorPromptWaitedFor() {
  linkToSimulator({"--menu", "--baud", "9600", "--rx-buffer", "16"});
  // A prompt already on its way would be taken for the first line's.
  const auto promptShown = [this] {
    for (int row = 1; row <= 24; ++row)
      if (session->AdTerminal->screen().rowText(row).startsWith("Select [0]:"))
        return true;
    return false;
  };
  QTRY_VERIFY_WITH_TIMEOUT(promptShown(), 5000);
  const PacedRun run = sendFilePaced("x1\ny2\nz3\n", {0, 0, "Select [0]: ", 5000, true}, 15000);
  QCOMPARE(run.result, PacedSender::Result::Done);
  QVERIFY(prompts->messages.isEmpty());
  // Each line reached the small console whole, as CR: it answered each one.
  for (const char *line : {"x1\r\nUnknown choice", "Select [0]: y2\r\nUnknown choice",
                           "Select [0]: z3\r\nUnknown choice"})
    QVERIFY2(run.received.contains(line), run.received.constData());
  QVERIFY(run.received.endsWith("Select [0]: "));
}

void TestSessionSending::simulatorPromptTimeout() {
  linkToSimulator();
  QTRY_VERIFY(session->terminalShown());
  writeFile(env->path("lines.txt"), "STATUS\r\nSTATUS\r\n");
  ScriptedDialogs dialogs;
  choosePacing(dialogs, {0, 0, "> ", 300});
  session->SendTextFile(env->path("lines.txt"));
  QTRY_COMPARE_WITH_TIMEOUT(prompts->messages.size(), 1, 5000);
  QVERIFY2(prompts->messages.first().contains("after line 1"),
           qPrintable(prompts->messages.first()));
  QTRY_VERIFY(!session->progressShown());
  QVERIFY(!session->pacedSender()->running());
}

QTEST_MAIN(TestSessionSending)
#include "tst_session_sending.moc"
