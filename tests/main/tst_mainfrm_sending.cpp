#include "console/pacedsender.h"
#include "dialogs/modal.h"
#include "dialogs/pacingdialog.h"
#include "dialogs/settingsdialog.h"
#include "dialogs/spinedit.h"
#include "main/mainfrm.h"
#include "session/childfrm.h"
#include "session/sendline.h"
#include "view/terminalwidget.h"

#include "dialogprobe.h"
#include "mainwindowfixture.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCompleter>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMdiSubWindow>
#include <QPointer>
#include <QTest>
#include <QToolButton>

#include <memory>

namespace {

// Boxes as the real ones go: a modal window is up for a moment, then gone,
// before the answer comes back.
class ModalBoxPrompts : public ScriptedPrompts {
public:
  QString chooseFile(const qrl::FileDialogSetup &setup, const QString &folder,
                     const QString &fileName) override {
    QDialog box(QApplication::activeWindow());
    box.setModal(true);
    box.show();
    if (!QTest::qWaitForWindowExposed(&box))
      return {};
    box.hide();
    return ScriptedPrompts::chooseFile(setup, folder, fileName);
  }
};

// Types `text` where the keyboard is once the events already posted have run.
bool typeWhereTheKeyboardIs(const QByteArray &text) {
  QTest::qWait(50);
  QWidget *focus = QApplication::focusWidget();
  if (!focus)
    return false;
  QTest::keyClicks(focus, QString::fromLatin1(text));
  return true;
}

} // namespace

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
  void scriptCommandsOneAtATimeAndAgainByItsKey();
  void historyPickFillsTheEntryOnly_data();
  void historyPickFillsTheEntryOnly();
  void sendLineKeysKeepTheKeyboard();
  void pacingDialogTakesTheKeyboard();
  void keysGoToTheSessionJustOpened_data();
  void keysGoToTheSessionJustOpened();
  void runningTransferAskedBeforeClosing_data();
  void runningTransferAskedBeforeClosing();

private:
  SendLine *showSendLine();
};

SendLine *TestMainFrmSending::showSendLine() {
  if (!QTest::qWaitForWindowActive(frame.get()))
    return nullptr;
  frame->mnuSendLine->trigger();
  return session->sendLine();
}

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

// A script holds the strip as a paced send does; once one was chosen its key
// runs it again from the terminal, with the file dialog preset to it.
void TestMainFrmSending::scriptCommandsOneAtATimeAndAgainByItsKey() {
  QVERIFY(frame->mnuRunScript->isEnabled());
  QVERIFY(!frame->mnuRunScriptAgain->isEnabled());
  // Its key while it is not offered is no Ctrl+R for the logger.
  QTest::keyClick(session->AdTerminal, Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
  QTest::keyClick(session->AdTerminal, Qt::Key_R, Qt::ControlModifier);
  QVERIFY(logger->waitFor(1));
  QCOMPARE(logger->received, "\x12");
  logger->received.clear();
  writeFile(env->path("wait.txt"), "send S\\r\nexpect OK 30\n");
  prompts->fileAnswers << env->path("wait.txt");
  frame->mnuRunScript->trigger();
  QCOMPARE(prompts->fileDialogs, QStringList({"Select script to run"}));
  QCOMPARE(prompts->fileDialogPresets, QStringList({""}));
  QVERIFY(session->scriptRunning());
  for (QAction *item : {frame->mnuRunScript, frame->mnuRunScriptAgain, frame->mnuPasteSlowly,
                        frame->mnuSendTextFile, frame->mnuYmodemSend})
    QVERIFY2(!item->isEnabled(), qPrintable(item->text()));
  QVERIFY(logger->waitFor(2));
  // Disconnect ends it as Abort does.
  frame->mnuDisconnect->trigger();
  QTRY_COMPARE(prompts->warnings, QStringList{"interrupted while running the script (line 2)"});
  QVERIFY(!session->scriptRunning());
  QVERIFY(!frame->mnuRunScript->isEnabled());
  QVERIFY(!frame->mnuRunScriptAgain->isEnabled());

  frame->btnConnect->click(); // the toolbar's Connect asks nothing
  QVERIFY(logger->accept());
  QTRY_VERIFY(frame->mnuRunScriptAgain->isEnabled());
  writeFile(env->path("wait.txt"), "send T\\r\n");
  QVERIFY(QTest::qWaitForWindowActive(frame.get()));
  session->AdTerminal->setFocus();
  QTRY_COMPARE(QApplication::focusWidget(), session->AdTerminal);
  QTest::keyClick(session->AdTerminal, Qt::Key_R, Qt::ControlModifier | Qt::ShiftModifier);
  QVERIFY(logger->waitFor(2));
  QCOMPARE(logger->received, "T\r");
  QTRY_COMPARE(prompts->messages.last(), QString("script done"));
  // The menu's dialog starts at the script chosen last.
  frame->mnuRunScript->trigger();
  QCOMPARE(prompts->fileDialogPresets.last(), env->path("wait.txt"));
}

void TestMainFrmSending::historyPickFillsTheEntryOnly_data() {
  QTest::addColumn<QString>("typed");
  QTest::addColumn<int>("key"); // 0: a click on the line
  QTest::newRow("r=, Enter") << "r=" << int(Qt::Key_Return);
  QTest::newRow("empty, Enter") << "" << int(Qt::Key_Return);
  QTest::newRow("r=, keypad Enter") << "r=" << int(Qt::Key_Enter);
  QTest::newRow("r=, Tab") << "r=" << int(Qt::Key_Tab);
  QTest::newRow("r=, click") << "r=" << 0;
}

// Choosing a line from the list of lines sent before puts it in the entry and
// sends nothing, not even what was typed; the next Enter sends it.
void TestMainFrmSending::historyPickFillsTheEntryOnly() {
  QFETCH(QString, typed);
  QFETCH(int, key);
  SendLine *line = showSendLine();
  QVERIFY(line);
  QLineEdit *edit = line->edit();
  edit->setText("r=5");
  QTest::keyClick(edit, Qt::Key_Return);
  QVERIFY(logger->waitFor(4));
  logger->received.clear();

  edit->setText(typed);
  QTest::keyClick(edit, Qt::Key_R, Qt::ControlModifier);
  QAbstractItemView *list = line->historyFinder()->popup();
  QTRY_VERIFY(list->isVisible());
  QTest::keyClick(list, Qt::Key_Down);
  if (key == 0)
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                      list->visualRect(list->currentIndex()).center());
  else
    QTest::keyClick(list, Qt::Key(key));
  QTRY_VERIFY(!list->isVisible());
  QCOMPARE(edit->text(), "r=5");
  logger->drain(100);
  QCOMPARE(logger->received, QByteArray());
  QTest::keyClick(edit, Qt::Key_Return);
  QVERIFY(logger->waitFor(4));
  QCOMPARE(logger->received, QByteArray("r=5\r"));
}

// Alt+X switches Hex and the keyboard stays in the entry; Ctrl+Shift+L brings
// the keyboard to a line shown, and hides it only from the line itself.
void TestMainFrmSending::sendLineKeysKeepTheKeyboard() {
  SendLine *line = showSendLine();
  QVERIFY(line);
  QTRY_COMPARE(QApplication::focusWidget(), line->edit());
  QTest::keyClick(line->edit(), Qt::Key_X, Qt::AltModifier);
  QTRY_VERIFY(line->hexBox()->isChecked());
  QCOMPARE(QApplication::focusWidget(), line->edit());
  QTest::keyClicks(QApplication::focusWidget(), "01 0");
  QCOMPARE(line->edit()->text(), "01 0");
  QVERIFY(line->hexBox()->isChecked());
  // The reason for the red entry is there to be read.
  auto *problem = line->findChild<QLabel *>("SendProblem");
  QVERIFY(problem && problem->isVisible());
  QCOMPARE(problem->text(), line->entryError());
  QVERIFY(line->edit()->styleSheet().contains("color: white"));

  session->AdTerminal->setFocus();
  QTRY_COMPARE(QApplication::focusWidget(), session->AdTerminal);
  QTest::keyClick(session->AdTerminal, Qt::Key_L, Qt::ControlModifier | Qt::ShiftModifier);
  QVERIFY(line->isVisible());
  QVERIFY(frame->mnuSendLine->isChecked());
  QCOMPARE(QApplication::focusWidget(), line->edit());
  QTest::keyClick(line->edit(), Qt::Key_L, Qt::ControlModifier | Qt::ShiftModifier);
  QVERIFY(!line->isVisible());
  QVERIFY(!frame->mnuSendLine->isChecked());
  QCOMPARE(QApplication::focusWidget(), session->AdTerminal);
  logger->drain(50);
  QCOMPARE(logger->received, QByteArray());
}

// The pacing dialog opens with the keyboard in its first field: 10 Enter.
void TestMainFrmSending::pacingDialogTakesTheKeyboard() {
  QVERIFY(QTest::qWaitForWindowActive(frame.get()));
  session->Configuration.setValue("PACECHAR", "50");
  QString focused;
  // The offscreen platform activates no dialog: its own focus is where the
  // keyboard goes once a window manager has.
  setModalRunner([&](QDialog &dialog) {
    dialog.show();
    if (!QTest::qWaitForWindowExposed(&dialog) || !dialog.focusWidget())
      return int(mrCancel);
    focused = dialogprobe::controlName(dialog.focusWidget(), dialog);
    QTest::keyClicks(dialog.focusWidget(), "10");
    QTest::keyClick(dialog.focusWidget(), Qt::Key_Return);
    dialog.hide();
    return dialog.result() == QDialog::Accepted ? int(mrOk) : int(mrCancel);
  });
  QGuiApplication::clipboard()->setText("0123");
  frame->mnuPasteSlowly->trigger();
  QCOMPARE(focused, "CharDelaySpin");
  QCOMPARE(session->Configuration.value("PACECHAR"), "10");
  QVERIFY(logger->waitFor(4));
  QCOMPARE(logger->received, "0123");
}

void TestMainFrmSending::keysGoToTheSessionJustOpened_data() {
  QTest::addColumn<QString>("how");
  QTest::newRow("File > Open") << "open";
  QTest::newRow("File > New") << "new";
  QTest::newRow("dropped") << "drop";
}

// Two sessions on two loggers: what is typed after an open reaches the new
// one only; after it closes, the other one's again.
void TestMainFrmSending::keysGoToTheSessionJustOpened() {
  QFETCH(QString, how);
  auto *boxes = new ModalBoxPrompts;
  qrl::installPrompts(std::unique_ptr<qrl::Prompts>(boxes));
  prompts = boxes;
  QVERIFY(QTest::qWaitForWindowActive(frame.get()));
  QVERIFY(typeWhereTheKeyboardIs("a"));
  QVERIFY(logger->waitFor(1));
  QCOMPARE(logger->received, "a");

  FakeLogger second;
  const QString path = env->path("other.zvc");
  writeFile(path, tcpConfig(second.port()));
  if (how == "open") {
    boxes->fileAnswers << path;
    frame->mnuOpenChild->trigger();
  } else if (how == "new") {
    setModalRunner([&](QDialog &dialog) {
      dialog.show();
      if (!QTest::qWaitForWindowExposed(&dialog))
        return int(mrCancel);
      auto &tcp = dynamic_cast<TTCPPropDlg &>(dialog);
      tcp.HostEdit->setText("127.0.0.1");
      tcp.TCPSpin->setValue(second.port());
      const int result = pressOk(dialog);
      dialog.hide();
      return result;
    });
    frame->TCPsocketconnection->trigger();
  } else {
    frame->WMDropFiles({QUrl::fromLocalFile(path)});
  }
  QCOMPARE(frame->sessions().size(), 2);
  QPointer<TChildFrm> opened = frame->activeSession();
  QVERIFY(opened && opened != session);
  QVERIFY(second.accept());
  QTRY_VERIFY(opened->terminalShown());
  QVERIFY(typeWhereTheKeyboardIs("b"));
  QVERIFY(second.waitFor(1));
  QCOMPARE(second.received, "b");

  frame->mnuClose->trigger();
  QTRY_VERIFY(!opened);
  QCOMPARE(frame->activeSession(), session);
  QVERIFY(typeWhereTheKeyboardIs("c"));
  QCOMPARE(QApplication::focusWidget(), session->AdTerminal);
  QVERIFY(logger->waitFor(2));
  second.drain(50);
  QCOMPARE(logger->received, "ac");
  QCOMPARE(second.received, "b\x1a"); // and the goodbye of its close
}

void TestMainFrmSending::runningTransferAskedBeforeClosing_data() {
  QTest::addColumn<QString>("transfer");
  QTest::addColumn<bool>("exit");
  QTest::newRow("paced send, Close") << "paced" << false;
  QTest::newRow("paced send, Exit") << "paced" << true;
  QTest::newRow("configuration update, Close") << "update" << false;
  QTest::newRow("configuration update, Exit") << "update" << true;
}

// Close and Exit during a transfer ask first: No leaves it running, Yes stops
// it and closes. A session with a file is closed without the unsaved question.
void TestMainFrmSending::runningTransferAskedBeforeClosing() {
  QFETCH(QString, transfer);
  QFETCH(bool, exit);
  QString title;
  if (transfer == "paced") {
    setModalRunner([](QDialog &dialog) { return pressOk(dialog); });
    session->Configuration.setValue("PACECHAR", "50");
    QGuiApplication::clipboard()->setText(QString(200, QLatin1Char('x')));
    frame->mnuPasteSlowly->trigger();
    title = "Pasting slowly";
  } else {
    writeFile(env->path("a.cfg"), patternBytes(200000));
    session->StartConfigUpdate(env->path("a.cfg"));
    QVERIFY(logger->waitFor(3));
    logger->write(kAck);
    QTRY_VERIFY(session->progressShown());
    title = "Updating configuration";
  }
  session->Unsaved = true;
  const QString question =
      QStringLiteral("\"%1\" is still running in site.zvc. Stop it and close?").arg(title);
  auto close = [&] { exit ? frame->mnuExit->trigger() : frame->mnuClose->trigger(); };

  prompts->confirmAnswers = {false};
  close();
  QCOMPARE(prompts->confirmations, QStringList{question});
  QCOMPARE(frame->sessions().size(), 1);
  QVERIFY(frame->isVisible());
  QVERIFY(session->transferRunning());

  QPointer<TChildFrm> closing = session;
  prompts->confirmAnswers = {true};
  close();
  QCOMPARE(prompts->confirmations, QStringList({question, question}));
  QVERIFY(!session->transferRunning() && !session->pacedSender()->running());
  QTRY_VERIFY(exit ? !frame->isVisible() : !closing);
  // No box about a window that is gone: at Exit it would outlive the program's window.
  QTest::qWait(50);
  QVERIFY(prompts->errors.isEmpty() && prompts->messages.isEmpty());
}

QTEST_MAIN(TestMainFrmSending)
#include "tst_mainfrm_sending.moc"
