// Console scripts and macro keys in a session window, against a logger the
// test plays: what goes out, when, what the user sees and what is kept.

#include "dialogs/macrodialog.h"
#include "dialogs/modal.h"
#include "session/childfrm.h"
#include "session/macrobar.h"
#include "session/sendline.h"
#include "view/terminalwidget.h"

#include "sessionfixture.h"
#include "testfiles.h"

#include <QClipboard>
#include <QComboBox>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace qrl;

// Each test opens a session on a TCP link to a fake logger, drives it through scripts, keys, the
// send line or the macro dialog, and compares the bytes the logger got. openSession has to come
// first, because it creates the logger and the session that the later steps use. logger->received
// keeps growing through a test, so each comparison holds everything sent since the link came up,
// not just the latest step. The prompts the session raises are recorded in the shared prompts
// object, which also supplies the answers to confirmations.
class TestSessionScript : public SessionFixture {
  Q_OBJECT
private slots:
  void init() { setUpSession(); }
  void cleanup() {
    // The runner set by macroDialogEditsTheSession holds references to that test's local
    // variables, so it must not outlive the test.
    setModalRunner({});
    tearDownSession();
  }
  void scriptRunsOnTheLinkAndHoldsWhatIsTyped();
  void refusedScriptSendsNothingAndIsRemembered();
  void failureIsBoxedAndStaysInTheRedLabel();
  void closingAsksAndEndsTheScriptQuietly();
  void macroKeysSendByTheTypedKeyPath_data();
  void macroKeysSendByTheTypedKeyPath();
  void macroBarShowsTheKeysThatAreSet();
  void macroKeyIsHeldWhileAScriptRuns();
  void macroDialogEditsTheSession();

private:
  // A session file beside the test's logger with `extra` lines, the link up.
  void openSession(const QByteArray &extra = {});
  QString writeScript(const QByteArray &text);
};

// The extra text is appended to the configuration as it stands, so each line in it must bring its
// own CR LF.
void TestSessionScript::openSession(const QByteArray &extra) {
  logger = std::make_unique<FakeLogger>();
  session = createSessionFromFile(*env, tcpConfig(logger->port()) + extra);
  QVERIFY(logger->accept());
  // Linked as the session sees it: the connect's own refresh has run.
  QTRY_VERIFY(session->StatusLab->text().contains("[CONNECTED]"));
  QVERIFY(session->terminalActive());
}

// The file name is fixed: a second call in the same test overwrites the first script under the
// same path, which is how a script is mended before it is run again.
QString TestSessionScript::writeScript(const QByteArray &text) {
  const QString path = env->path("dialogue.txt");
  writeFile(path, text);
  return path;
}

// The strip names the step and its line; a key typed and a paste made while
// the script waits go out after it, in order; the log has each step after "> ".
void TestSessionScript::scriptRunsOnTheLinkAndHoldsWhatIsTyped() {
  openSession("TIMELOG=1\r\n");
  QVERIFY(session->timeLogRunning());
  // A doubled backslash in these literals leaves the two characters \r for the script to turn into
  // a carriage return, while a plain \n ends a script line. The first step therefore sends four
  // bytes, A=1 and CR, which is the count awaited below.
  const QString path = writeScript("send \"A=1\\r\"\nexpect OK 5\nsend B=2\\r\n");
  session->RunScript(path);
  QVERIFY(logger->waitFor(4));
  QVERIFY(session->scriptRunning());
  QVERIFY(session->ProgressPanel->isVisible() || !session->ProgressPanel->isHidden());
  QCOMPARE(session->ProgressTitle->text(), QString("Script: step 2 of 3 (line 2)"));
  QVERIFY(!session->CancelXfrBtn->isHidden());
  QTest::keyClick(session->AdTerminal, 'x');
  session->sendLine()->edit()->setText("line");
  QVERIFY(session->sendLine()->sendEntry());
  QGuiApplication::clipboard()->setText("paste");
  session->EditPasteItemClick();
  logger->drain(100);
  QCOMPARE(logger->received, QByteArray("A=1\r"));
  QVERIFY(session->sendLine()->history().lines().isEmpty()); // not gone yet

  // The echo of the command comes first and does not satisfy the expect step; the OK after it
  // does. The 19 bytes are 4 for A=1 and CR, 4 for B=2 and CR, 1 for x, 5 for line and CR, and 5
  // for paste.
  logger->write("A=1\r\nOK\r\n");
  QVERIFY(logger->waitFor(19));
  QCOMPARE(logger->received, QByteArray("A=1\rB=2\rxline\rpaste"));
  QTRY_COMPARE(session->sendLine()->history().lines(), QStringList{"line"});
  QTRY_COMPARE(prompts->messages, QStringList{"script done"});
  QVERIFY(prompts->warnings.isEmpty());
  QTRY_VERIFY(session->ProgressPanel->isHidden());
  QVERIFY(!session->scriptRunning());
  QCOMPARE(session->scriptFile(), path);
  QCOMPARE(session->Configuration.value("SCRIPT"), QFile::encodeName(path));
  QVERIFY(session->Unsaved);

  session.reset(); // writes the log out
  const QByteArray log = readFile(env->path("s.log"));
  QVERIFY2(log.contains(" > A=1\n") && log.contains(" > B=2\n"), log.constData());
  // The check above has shown that both sent lines are present, so neither of their positions is
  // -1 here. A missing OK would give -1 and fail this comparison.
  QVERIFY(log.indexOf(" > A=1\n") < log.indexOf(" OK\n"));
  QVERIFY(log.indexOf(" OK\n") < log.indexOf(" > B=2\n"));
}

// As qrl-fleet refuses it, with the file and its line, before anything goes;
// "again" runs it once mended.
void TestSessionScript::refusedScriptSendsNothingAndIsRemembered() {
  openSession();
  // The first step is valid and only the second is misspelt, so an empty logger->received shows
  // that the whole script is checked before its first step is sent.
  const QString path = writeScript("send A\\r\nsent B\n");
  session->RunScript(path);
  QCOMPARE(prompts->warnings,
           QStringList{path + ": line 2: unknown step \"sent\": send, expect, wait, "
                              "require-version or require-mode"});
  QVERIFY(!session->scriptRunning());
  QVERIFY(session->ProgressPanel->isHidden());
  logger->drain(100);
  QCOMPARE(logger->received, QByteArray());
  QCOMPARE(session->scriptFile(), path);

  // Only the file's content changes; RunScriptAgain takes no path and relies on the one remembered
  // from the refused run.
  writeScript("send A\\r\nsend B\\r\n");
  session->RunScriptAgain();
  QVERIFY(logger->waitFor(4));
  QCOMPARE(logger->received, QByteArray("A\rB\r"));
  QTRY_COMPARE(prompts->messages.last(), QString("script done"));
}

void TestSessionScript::failureIsBoxedAndStaysInTheRedLabel() {
  openSession();
  session->RunScript(writeScript("send STATUS\\r\nexpect OK 0.05\n"));
  const QString failure = "expected \"OK\" within 0.05 s (line 2)";
  QTRY_COMPARE(prompts->warnings, QStringList{failure});
  QCOMPARE(session->ErrorLab->text(), failure);
  QTRY_VERIFY(session->ProgressPanel->isHidden());
  // What was typed after the failure goes at once.
  QTest::keyClick(session->AdTerminal, 'y');
  // Seven bytes for STATUS and its CR, plus the y, make eight.
  QVERIFY(logger->waitFor(8));
  QCOMPARE(logger->received, QByteArray("STATUS\ry"));
}

// As for a transfer: Close asks first; on Yes the script ends with no box for
// a window that is gone, and what was typed meanwhile is not sent.
void TestSessionScript::closingAsksAndEndsTheScriptQuietly() {
  openSession();
  session->show();
  session->RunScript(writeScript("send A\\r\nexpect OK 30\nsend B\\r\n"));
  QVERIFY(logger->waitFor(2));
  QTest::keyClick(session->AdTerminal, 'x');
  QVERIFY(!session->close()); // No, the default answer
  QCOMPARE(prompts->confirmations,
           QStringList{"\"Script dialogue.txt\" is still running in s.zvc. Stop it and close?"});
  QVERIFY(session->scriptRunning());
  prompts->confirmAnswers << true;
  QVERIFY(session->close());
  QVERIFY(!session->scriptRunning());
  // This answer would have satisfied the expect step and released B, so the unchanged bytes show
  // that the script has really ended and that the held x was dropped.
  logger->write("OK\r\n");
  logger->drain(100);
  QCOMPARE(logger->received, QByteArray("A\r"));
  session.reset(); // the window's end says goodbye
  QVERIFY(logger->waitFor(3));
  QCOMPARE(logger->received, QByteArray("A\r\x1a"));
  QVERIFY(prompts->messages.isEmpty());
}

// The keys match the MACRO entries that the test puts in its session file: F1, F3, F4 and F12 are
// set there and F2 is not. An unset key is silent, while a malformed one reports an error.
void TestSessionScript::macroKeysSendByTheTypedKeyPath_data() {
  QTest::addColumn<int>("key");
  QTest::addColumn<QByteArray>("sent");
  QTest::addColumn<QString>("error");
  QTest::newRow("plain, CR") << int(Qt::Key_F1) << QByteArray("STATUS\r") << QString();
  QTest::newRow("unset") << int(Qt::Key_F2) << QByteArray() << QString();
  QTest::newRow("hex") << int(Qt::Key_F3) << QByteArray("\x01\xa5\x04", 3) << QString();
  QTest::newRow("commas, CR LF") << int(Qt::Key_F12) << QByteArray("A=1,2\r\n") << QString();
  QTest::newRow("bad hex") << int(Qt::Key_F4) << QByteArray()
                           << "F4 sends nothing: The last byte has one hexadecimal digit; "
                              "write two, as 0A";
}

// An entry reads label, form, text, separated by commas, so a comma inside a field is written %2C:
// A=1%2C2 with CRLF goes out as A=1,2 CR LF. In 0A A the first byte is valid, yet nothing at all
// is sent.
void TestSessionScript::macroKeysSendByTheTypedKeyPath() {
  QFETCH(int, key);
  QFETCH(QByteArray, sent);
  QFETCH(QString, error);
  openSession("MACRO1=Status,CR,STATUS\r\nMACRO3=Upgrade,HEX,01 A5 04\r\n"
              "MACRO4=bad,HEX,0A A\r\nMACRO12=a%2Cb,CRLF,A=1%2C2\r\n");
  QTest::keyClick(session->AdTerminal, Qt::Key(key));
  // Two of the rows expect no bytes, so the test listens for a fixed time instead of waiting for a
  // count.
  logger->drain(100);
  QCOMPARE(logger->received, sent);
  QCOMPARE(session->ErrorLab->text(), error);
}

void TestSessionScript::macroBarShowsTheKeysThatAreSet() {
  openSession("MACROBAR=1\r\nMACRO2=St%26tus,NONE,S\r\nMACRO5=,CR,a long text to send\r\n");
  session->resize(800, 500);
  session->show();
  MacroBar *bar = session->macroBar();
  QTRY_VERIFY(bar->isVisible());
  // Buttons count from 0 and keys from 1, so indexes 1 and 4 are F2 and F5, the two entries set
  // above.
  for (int i = 0; i < 12; ++i)
    QCOMPARE(bar->button(i)->isVisibleTo(bar), i == 1 || i == 4);
  // %26 in the file stands for an ampersand, and the caption doubles it because Qt takes a single
  // one as a shortcut mark. F5 has no label, so its caption is the start of its text, cut after 11
  // characters.
  QCOMPARE(bar->button(1)->text(), QString("F2 St&&tus"));
  QCOMPARE(bar->button(4)->text(), QString::fromUtf8("F5 a long text…"));
  // Without a focus policy, a click on the bar leaves the keyboard where it was.
  QCOMPARE(bar->button(1)->focusPolicy(), Qt::NoFocus);
  bar->button(1)->click();
  bar->button(4)->click();
  // One byte for S, which has no line end, then 19 characters and a CR make 21.
  QVERIFY(logger->waitFor(21));
  QCOMPARE(logger->received, QByteArray("Sa long text to send\r"));
  // Switching the bar off leaves the setting empty instead of storing a 0.
  session->SetMacroBar(false);
  QVERIFY(bar->isHidden());
  QVERIFY(session->Configuration.value("MACROBAR").isEmpty());
}

void TestSessionScript::macroKeyIsHeldWhileAScriptRuns() {
  openSession("MACRO1=,CR,STATUS\r\n");
  session->RunScript(writeScript("send M\\r\nexpect \"[0]\" 5\nsend 0\\r\n"));
  QVERIFY(logger->waitFor(2));
  QTest::keyClick(session->AdTerminal, Qt::Key_F1);
  logger->drain(100);
  QCOMPARE(logger->received, QByteArray("M\r"));
  // The prompt has no line end, so the expect step has to match within an unfinished line. The
  // script's own 0 and CR then go out before the held macro: 2 + 2 + 7 bytes make 11.
  logger->write("Select [0]: ");
  QVERIFY(logger->waitFor(11));
  QCOMPARE(logger->received, QByteArray("M\r0\rSTATUS\r"));
}

// Filled as a user would; a hexadecimal text that is not pairs keeps the
// dialog open and the session as it was.
void TestSessionScript::macroDialogEditsTheSession() {
  openSession();
  int shown = 0;
  bool hexRefused = false;
  // The runner takes the place of the user at the dialog. The cast to a reference throws if a
  // dialog of another type is opened.
  setModalRunner([&](QDialog &dialog) {
    auto &macros = dynamic_cast<TMacroKeysDlg &>(dialog);
    ++shown;
    macros.LabelEdits[0]->setText("Menu, =x");
    macros.TextEdits[0]->setText("M");
    macros.FormBoxes[0]->setCurrentIndex(1); // CR
    macros.TextEdits[6]->setText("0 1 2");
    macros.FormBoxes[6]->setCurrentIndex(4); // Hex
    macros.OKBtn->click();
    // Read between the two OK clicks, since the entry is mended right after and the second click
    // accepts the dialog.
    hexRefused = dialog.result() != QDialog::Accepted &&
                 !macros.TextEdits[6]->styleSheet().isEmpty() &&
                 !macros.TextEdits[6]->toolTip().isEmpty();
    if (shown == 1)
      macros.TextEdits[6]->setText("01");
    macros.OKBtn->click();
    return dialog.result() == QDialog::Accepted ? int(mrOk) : int(mrCancel);
  });
  session->EditMacroKeys();
  QVERIFY(hexRefused);
  // In the label the comma is escaped, as it would otherwise end the field, but the equals sign is
  // kept. Index 6 is stored as MACRO7, and its empty label leaves a leading comma.
  QCOMPARE(session->Configuration.value("MACRO1"), QByteArray("Menu%2C =x,CR,M"));
  QCOMPARE(session->Configuration.value("MACRO7"), QByteArray(",HEX,01"));
  QVERIFY(session->Configuration.value("MACRO2").isEmpty());
  QVERIFY(session->Unsaved);
  // F7 is pressed before F1, so its byte 01 must arrive ahead of M and CR. This shows that the
  // edited keys work at once, without saving or reopening the session.
  QTest::keyClick(session->AdTerminal, Qt::Key_F7);
  QTest::keyClick(session->AdTerminal, Qt::Key_F1);
  QVERIFY(logger->waitFor(3));
  QCOMPARE(logger->received, QByteArray("\x01M\r"));
}

QTEST_MAIN(TestSessionScript)
#include "tst_session_script.moc"
