#include "console/pacedsender.h"
#include "dialogs/modal.h"
#include "main/mainfrm.h"
#include "session/childfrm.h"
#include "session/sendline.h"

#include "mainwindowfixture.h"

#include <QAction>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <memory>

using namespace qrl;

// The main window's commands that send to the active session's console.
class TestMainFrmSending : public MainWindowFixture {
  Q_OBJECT

private slots:
  void init() {
    setUpWindow();
    openLinkedSession("site.zvc");
    if (QTest::currentTestFailed())
      return;
    QTRY_VERIFY_WITH_TIMEOUT(session->terminalActive(), 5000);
    frame->UpdateCommandState();
  }
  void cleanup() {
    setModalRunner({});
    tearDownWindow();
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
