#include "console/pacedsender.h"
#include "dialogs/modal.h"
#include "main/mainfrm.h"
#include "session/childfrm.h"
#include "session/sendline.h"

#include "fakelogger.h"
#include "scriptedprompts.h"
#include "sessions.h"
#include "testenv.h"
#include "testfiles.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <memory>

using namespace qrl;

// The main window's commands that send to the active session's console.
class TestMainFrmSending : public QObject {
  Q_OBJECT
  std::unique_ptr<TestEnvironment> env;
  ScriptedPrompts *prompts = nullptr;
  std::unique_ptr<FakeLogger> logger;
  std::unique_ptr<TMainFrm> frame;
  TChildFrm *session = nullptr;

private slots:
  void init() {
    env = std::make_unique<TestEnvironment>();
    prompts = ScriptedPrompts::install();
    logger = std::make_unique<FakeLogger>();
    writeFile(env->path("site.zvc"), tcpConfig(logger->port()));
    frame = std::make_unique<TMainFrm>(QStringList{env->path("site.zvc")});
    frame->show();
    QTRY_COMPARE(frame->sessions().size(), 1);
    session = frame->sessions().at(0);
    QVERIFY(logger->accept());
    QTRY_VERIFY_WITH_TIMEOUT(session->terminalActive(), 5000);
    frame->UpdateCommandState();
  }
  void cleanup() {
    setModalRunner({});
    frame.reset();
    logger.reset();
    env.reset();
  }

  void sendLineToggledByItsShortcut();
  void pacedCommandsOneAtATime();
  void sendTextFileAsksForTheFile();
};

void TestMainFrmSending::sendLineToggledByItsShortcut() {
  QCOMPARE(frame->mnuSendLine->shortcut(), QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_L));
  QVERIFY(frame->mnuSendLine->isEnabled());
  QVERIFY(!frame->mnuSendLine->isChecked());
  frame->mnuSendLine->trigger();
  QVERIFY(session->sendLine()->isVisible());
  QVERIFY(frame->mnuSendLine->isChecked());
  QCOMPARE(session->Configuration.value("SENDLINE"), "1");
  QVERIFY(session->Unsaved);
  frame->mnuSendLine->trigger();
  QVERIFY(!session->sendLine()->isVisible());
  QVERIFY(session->Configuration.value("SENDLINE").isEmpty());
}

// A paced send holds the progress strip: no second one, no transfer, meanwhile.
void TestMainFrmSending::pacedCommandsOneAtATime() {
  QVERIFY(frame->mnuPasteSlowly->isEnabled());
  QVERIFY(frame->mnuSendTextFile->isEnabled());
  setModalRunner([](QDialog &dialog) { return pressOk(dialog); });
  session->Configuration.setValue("PACECHAR", "50");
  QGuiApplication::clipboard()->setText("0123456789");
  frame->mnuPasteSlowly->trigger();
  QVERIFY(session->pacedSender()->running());
  QVERIFY(!frame->mnuPasteSlowly->isEnabled());
  QVERIFY(!frame->mnuSendTextFile->isEnabled());
  QVERIFY(!frame->mnuYmodemSend->isEnabled());
  QVERIFY(logger->waitFor(10));
  QTRY_VERIFY_WITH_TIMEOUT(!session->pacedSender()->running(), 5000);
  QCOMPARE(logger->received, "0123456789");
  QTRY_VERIFY(frame->mnuPasteSlowly->isEnabled());
}

void TestMainFrmSending::sendTextFileAsksForTheFile() {
  writeFile(env->path("settings.cfg"), "A=1\r\nB=2\r\n");
  prompts->fileAnswers << env->path("settings.cfg");
  setModalRunner([](QDialog &dialog) { return pressOk(dialog); });
  frame->mnuSendTextFile->trigger();
  QCOMPARE(prompts->fileDialogs, QStringList({"Select text file to send"}));
  QVERIFY(logger->waitFor(10));
  QCOMPARE(logger->received, "A=1\r\nB=2\r\n");
  // Cancelled: nothing is asked or sent after the file dialog.
  frame->mnuSendTextFile->trigger();
  logger->drain(100);
  QCOMPARE(logger->received, "A=1\r\nB=2\r\n");
}

QTEST_MAIN(TestMainFrmSending)
#include "tst_mainfrm_sending.moc"
