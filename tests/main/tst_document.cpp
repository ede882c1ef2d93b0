/*
 * Drives a TMainFrm and its session windows through opening, saving and closing, with scripted
 * answers in place of boxes and dialogs. Before each test init builds a fresh environment and a
 * frame that already holds one session, start.zvc; tests queue answers in prompts and dialogs, act
 * on the frame or a TChildFrm, then compare the recorded questions, the window state and the bytes
 * on disk. Answers must be queued before the action, since the dialogs are answered while it runs.
 * cleanup destroys the frame before the environment it works in.
 */
#include "dialogs/settingsdialog.h"
#include "main/application.h"
#include "main/mainfrm.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "session/childfrm.h"

#include "scriptedprompts.h"
#include "testenv.h"
#include "testfiles.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QTest>

#include <memory>

using namespace qrl;

namespace {

// Holds type and port, so opening it raises no dialog; the port itself is not expected to exist.
const QByteArray kUnreachable = "TYPE=COM\r\nCOMPORT=99\r\n";

// Answers any settings dialog with OK and names a port first if the dialog has the box for it;
// findChild gives null otherwise.
int newComSession(QDialog &dialog) {
  if (auto *port = dialog.findChild<QComboBox *>("deviceComboBox"))
    port->setEditText("COM99");
  return pressOk(dialog);
}

} // namespace

// The session window as a document: open, captions, numbering, save, save as,
// the close question and the password that never reaches a file.
class TestDocument : public QObject {
  Q_OBJECT
private slots:
  void init();
  void cleanup();
  void relayFileAsksForPassword_data();
  void relayFileAsksForPassword();
  void captions_data();
  void captions();
  void newSessionsNumbered();
  void closeQuestion();
  void firstSaveAndLastSessionFile();
  void passwordNeverWritten();
  void saveFailureKeepsUnsaved();
  void saveFailureOnCloseKeepsWindow();
  void pastedLineBreakStaysInItsField();

private:
  // Declared before frame, so it is destroyed after it even if cleanup did not run.
  std::unique_ptr<TestEnvironment> env;
  std::unique_ptr<TMainFrm> frame;
  ScriptedPrompts *prompts = nullptr;
  ScriptedDialogs dialogs;
};

void TestDocument::init() {
  env = std::make_unique<TestEnvironment>();
  prompts = ScriptedPrompts::install();
  dialogs = {};
  dialogs.answer = newComSession;
  dialogs.install();
  writeFile(lastSessionFile(), kUnreachable);
  frame = std::make_unique<TMainFrm>(QStringList{env->path("start.zvc")});
  writeFile(env->path("start.zvc"), kUnreachable);
  // Waits in the event loop for the start-up session, which later tests take as
  // sessions().first(). What it showed is then forgotten, so dialogs.shown holds only the test's
  // own dialogs.
  QTRY_COMPARE(frame->sessions().size(), 1);
  dialogs.shown.clear();
}

void TestDocument::cleanup() {
  frame.reset();
  setModalRunner({});
  env.reset();
}

void TestDocument::relayFileAsksForPassword_data() {
  QTest::addColumn<QByteArray>("text");
  QTest::addColumn<bool>("asks");
  // Port 9 on loopback: nothing listens, the connect fails quietly.
  QTest::newRow("tcp with SN") << QByteArray(
                                      "TYPE=tcp\r\nSERVER=127.0.0.1\r\nTCPPORT=9\r\nSN=A1\r\n")
                               << true;
  QTest::newRow("TCP without SN") << QByteArray("TYPE=TCP\r\nSERVER=127.0.0.1\r\nTCPPORT=9\r\n")
                                  << false;
}

void TestDocument::relayFileAsksForPassword() {
  QFETCH(QByteArray, text);
  QFETCH(bool, asks);
  writeFile(env->path("relay.zvc"), text);
  dialogs.answer = [](QDialog &) { return int(mrCancel); };
  TChildFrm *session = frame->OpenSessionFile(env->path("relay.zvc"));
  QCOMPARE(dialogs.shown, asks ? QStringList{"TTCPPropDlg"} : QStringList{});
  // Cancelling does not stop the session from opening, but having asked leaves it unsaved.
  QCOMPARE(session->Unsaved, asks);
}

void TestDocument::captions_data() {
  QTest::addColumn<QString>("name");
  QTest::addColumn<QString>("caption");
  QTest::newRow("upper-case extension dropped") << "site.ZVC"
                                                << "site";
  QTest::newRow("lower-case extension kept") << "site.zvc"
                                             << "site.zvc";
  QTest::newRow("other extension kept") << "site.cfg"
                                        << "site.cfg";
  QTest::newRow("mixed case kept") << "site.Zvc"
                                   << "site.Zvc";
}

void TestDocument::captions() {
  QFETCH(QString, name);
  QFETCH(QString, caption);
  writeFile(env->path(name), kUnreachable);
  TChildFrm *session = frame->OpenSessionFile(env->path(name));
  QCOMPARE(session->windowTitle(), caption);
  // The capture name drops the extension, whatever the caption keeps: site.zvc and site.ZVC both
  // give site.TXT.
  QCOMPARE(session->CaptureFileName(), env->path(QFileInfo(name).completeBaseName() + ".TXT"));
  QVERIFY(!session->Unsaved);
}

void TestDocument::newSessionsNumbered() {
  // Close the start-up session so the count starts from none.
  frame->mdiArea()->closeAllSubWindows();
  QTRY_COMPARE(frame->sessions().size(), 0);
  // One No for each of the four new sessions made below, which have no file and would ask on
  // closing.
  prompts->confirmAnswers = {false, false, false, false};
  for (int i = 0; i < 3; ++i)
    frame->MnuNewCOMClick();
  QStringList titles;
  for (TChildFrm *s : frame->sessions())
    titles << s->windowTitle();
  QCOMPARE(titles, (QStringList{"New configuration [1]", "New configuration [2]",
                                "New configuration [3]"}));
  frame->mdiArea()->subWindowList()[1]->close();
  QTRY_COMPARE(frame->sessions().size(), 2);
  frame->MnuNewCOMClick();
  // Two sessions are left, so the next is number 2 + 1 = 3. The gap at 2 is not filled, and a
  // title can occur twice.
  QCOMPARE(frame->sessions().last()->windowTitle(), QStringLiteral("New configuration [3]"));
}

void TestDocument::closeQuestion() {
  frame->MnuNewCOMClick();
  QCOMPARE(frame->sessions().size(), 2);
  // Yes, then the save dialog is cancelled: the window still closes.
  prompts->confirmAnswers = {true};
  // The session's parent is its QMdiSubWindow, which is what a user closes.
  frame->sessions().last()->parentWidget()->close();
  QCOMPARE(prompts->confirmations,
           QStringList{"Configuration not saved yet, do you want to save it?"});
  QCOMPARE(prompts->fileDialogs, QStringList{"Save configuration as..."});
  QTRY_COMPARE(frame->sessions().size(), 1);

  // A session with a file closes without a question, even unsaved.
  TChildFrm *withFile = frame->sessions().first();
  withFile->Unsaved = true;
  withFile->parentWidget()->close();
  QTRY_COMPARE(frame->sessions().size(), 0);
  QCOMPARE(prompts->confirmations.size(), 1);
}

void TestDocument::firstSaveAndLastSessionFile() {
  frame->MnuNewCOMClick();
  TChildFrm *session = frame->sessions().last();
  prompts->fileAnswers = {env->path("saved/first.zvc")};
  // Saving does not create folders, so the target must exist.
  QDir().mkpath(env->path("saved"));
  session->SaveConfiguration(); // no file yet: Save As
  QVERIFY(!session->Unsaved);
  QCOMPARE(session->ConfigFileName, env->path("saved/first.zvc"));
  QCOMPARE(session->windowTitle(), QStringLiteral("first.zvc"));
  QCOMPARE(frame->ConfigFolder(), env->path("saved") + "/");
  QCOMPARE(frame->OpenDlg.InitialDir, env->path("saved") + "/");
  const QByteArray own = readFile(env->path("saved/first.zvc"));
  // The session's file is written before the camera size enters the list. The last-session file
  // already has it, and the session's own file gets it with the second save.
  QVERIFY(!own.contains("CAMERASIZE"));
  QVERIFY(own.startsWith("TYPE=COM\r\nCOMPORT=99\r\n"));
  const QByteArray last = readFile(lastSessionFile());
  QVERIFY(last.contains("CAMERASIZE=480\r\n"));
  QVERIFY(last.contains("SAVEPATH=" + QFile::encodeName(env->path("saved")) + "/\r\n"));
  session->SaveConfiguration();
  QVERIFY(readFile(env->path("saved/first.zvc")).contains("CAMERASIZE=480\r\n"));
}

void TestDocument::passwordNeverWritten() {
  writeFile(env->path("relay.zvc"),
            "TYPE=TCP\r\nSERVER=127.0.0.1\r\nTCPPORT=9\r\nSN=A1\r\nUSR=op\r\n");
  // The file has an SN, so opening it asks and the password comes from here.
  dialogs.answer = [](QDialog &dialog) {
    dialog.findChild<QLineEdit *>("PswEdit")->setText("secret");
    return pressOk(dialog);
  };
  TChildFrm *session = frame->OpenSessionFile(env->path("relay.zvc"));
  QCOMPARE(session->SessionPassword, QByteArray("secret"));
  QVERIFY(session->Configuration.value("PSW").isEmpty());
  session->SaveConfiguration();
  QVERIFY(!readFile(env->path("relay.zvc")).contains("PSW"));
  QVERIFY(!readFile(lastSessionFile()).contains("secret"));

  // A stray password line in the list still never reaches a file.
  session->Configuration.setValue("PSW", "stray");
  // Here only the writing step can keep the password out, since the list itself holds it.
  session->SaveConfiguration();
  QVERIFY(!readFile(env->path("relay.zvc")).contains("stray"));
  QVERIFY(!readFile(lastSessionFile()).contains("stray"));
}

void TestDocument::saveFailureKeepsUnsaved() {
  TChildFrm *session = frame->sessions().first();
  session->Unsaved = true;
  // The folder is missing, so the file cannot be created and the exception reaches the caller,
  // with Unsaved still set.
  session->ConfigFileName = env->path("no/such/folder/x.zvc");
  QVERIFY_THROWS_EXCEPTION(FileError, session->SaveConfiguration());
  QVERIFY(session->Unsaved);
  try {
    session->SaveConfiguration();
  } catch (const FileError &e) {
    QCOMPARE(e.message(), "Cannot create file " + env->path("no/such/folder/x.zvc") + ".");
  }
}

void TestDocument::saveFailureOnCloseKeepsWindow() {
  frame->MnuNewCOMClick();
  prompts->confirmAnswers = {true};
  prompts->fileAnswers = {env->path("no/such/folder/x.zvc")};
  frame->sessions().last()->parentWidget()->close();
  // During a close the failure becomes an error box instead of an exception to the caller.
  QCOMPARE(prompts->errors,
           QStringList{"Cannot create file " + env->path("no/such/folder/x.zvc") + "."});
  // Gives a closing window the time to go away before the count; the start-up session and the new
  // one must both remain.
  QTest::qWait(20);
  QCOMPARE(frame->sessions().size(), 2);
  QVERIFY(frame->sessions().last()->terminalActive());
}

void TestDocument::pastedLineBreakStaysInItsField() {
  Configuration config;
  // No frame takes part: the dialog writes its fields into config when OK is pressed.
  TTCPPropDlg dialog(nullptr, config);
  dialog.findChild<QCheckBox *>("LinkCB")->setChecked(true);
  dialog.findChild<QLineEdit *>("SNEdit")->setText("1234\r\nCOMPORT=9");
  dialog.findChild<QLineEdit *>("UsrEdit")->setText("op\r");
  QCOMPARE(pressOk(dialog), int(mrOk));
  const QString path = env->path("pasted.zvc");
  config.saveToFile(path);
  Configuration back;
  QVERIFY(back.loadFromFile(path));
  QCOMPARE(back.value("COMPORT"), QByteArray());
  QCOMPARE(back.value("SN"), QByteArray("1234COMPORT=9"));
  QCOMPARE(back.value("USR"), QByteArray("op"));
}

// QTEST_MAIN would create a plain QApplication; these windows run under the program's own
// TApplication, which must exist before any widget.
int main(int argc, char **argv) {
  qrl::TApplication app(argc, argv);
  TestDocument test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_document.moc"
