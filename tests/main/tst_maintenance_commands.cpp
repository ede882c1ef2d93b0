#include "comms/port.h"
#include "main/application.h"
#include "main/mainfrm.h"
#include "session/childfrm.h"

#include "fakelogger.h"
#include "scriptedprompts.h"
#include "sessions.h"
#include "testenv.h"
#include "testfiles.h"

#include <QAction>
#include <QPushButton>
#include <QTest>

#include <memory>

using namespace qrl;

namespace {

const QString kQuitMenu = QStringLiteral(
    "Please quit the \"Logger Configuration Menu\" and return to \"Running-mode\" and try again!");

// Counts the command refreshes the handlers ask for.
class CountingMainFrm : public TMainFrm {
public:
  using TMainFrm::TMainFrm;
  int refreshes = 0;
  void UpdateCommandState() override {
    ++refreshes;
    TMainFrm::UpdateCommandState();
  }
};

} // namespace

// The two maintenance commands of the main window: when they are offered, the
// checks they make, their file dialogs and the session operation they start.
// The logger is played by the test on a loopback socket.
class TestMaintenanceCommands : public QObject {
  Q_OBJECT
  std::unique_ptr<TestEnvironment> env;
  ScriptedPrompts *prompts = nullptr;
  ScriptedDialogs dialogs;
  std::unique_ptr<CountingMainFrm> frame;
  std::unique_ptr<FakeLogger> logger;
  TChildFrm *session = nullptr;

  // A direct TCP session to the test's logger, opened in the main window.
  void openSession() {
    logger = std::make_unique<FakeLogger>();
    writeFile(env->path("s.zvc"), tcpConfig(logger->port()));
    session = frame->OpenSessionFile(env->path("s.zvc"));
    QVERIFY(session);
    QVERIFY(logger->accept());
    QTRY_VERIFY_WITH_TIMEOUT(session->LinkTrigger != 0, 5000);
  }
  // The logger tells who and what it is; `link` confirms the relay link.
  void loggerSays(const QByteArray &text) {
    logger->write(text);
    QTest::qWait(50);
    QTRY_VERIFY(!logger->peer->bytesToWrite());
  }

private slots:
  void init() {
    env = std::make_unique<TestEnvironment>();
    prompts = ScriptedPrompts::install();
    dialogs.shown.clear();
    dialogs.install();
    frame = std::make_unique<CountingMainFrm>();
    frame->show();
    QVERIFY(QTest::qWaitForWindowActive(frame.get()));
    // The start-up session (no last-session file yet) asks for a COM port: cancelled.
    QTRY_COMPARE(dialogs.shown.size(), 1);
    QTRY_COMPARE(frame->sessions().size(), 0);
  }
  void cleanup() {
    frame.reset();
    logger.reset();
    env.reset();
  }

  // Firmware needs the relay link, configuration the serial number; neither is
  // offered while a transfer shows its strip.
  void enableRules() {
    openSession();
    QVERIFY(!frame->mnuUpgradeFW->isEnabled());
    QVERIFY(!frame->mnuUpdateCFG->isEnabled());
    loggerSays("SN=4711\r");
    QTRY_VERIFY(frame->mnuUpdateCFG->isEnabled());
    QVERIFY(!frame->mnuUpgradeFW->isEnabled());
    loggerSays("LINK_ESTABLISHED\r\nLogger Version 1.9 Build 7\r\n");
    QTRY_VERIFY(frame->mnuUpgradeFW->isEnabled());

    writeFile(env->path("fw.bin"), QByteArray(5000, 'x'));
    prompts->fileAnswers << env->path("fw.bin");
    frame->mnuUpgradeFW->trigger();
    QVERIFY(logger->waitFor(3));
    logger->write("\x01\x06\x04");
    QTRY_VERIFY_WITH_TIMEOUT(session->progressShown(), 5000);
    QVERIFY(!frame->mnuUpgradeFW->isEnabled());
    QVERIFY(!frame->mnuUpdateCFG->isEnabled());
    session->CancelXfrBtn->click();
    QVERIFY(frame->mnuUpgradeFW->isEnabled());
    QVERIFY(frame->mnuUpdateCFG->isEnabled());
  }

  // Refusals tell why, open no dialog and refresh nothing.
  void refusals_data() {
    QTest::addColumn<bool>("firmware");
    QTest::addColumn<QByteArray>("loggerText");
    QTest::addColumn<QString>("message");
    QTest::newRow("firmware, old version")
        << true << QByteArray("Logger Version 1.7 Build 3\r\n")
        << "Upgrading firmware <V1.8 should be performed by yModem transfer from the \"Logger "
           "Maintenance Menu\"!";
    QTest::newRow("firmware, version unknown") << true << QByteArray()
                                               << "Upgrading firmware <V1.8 should be performed by "
                                                  "yModem transfer from the \"Logger Maintenance "
                                                  "Menu\"!";
    QTest::newRow("firmware, in the menu")
        << true << QByteArray("Logger Version 1.85 Build 3\r\nSelect [0]: ") << kQuitMenu;
    QTest::newRow("configuration, old version")
        << false << QByteArray("Logger Version 1.7 Build 3\r\n")
        << "Updating configuration <V1.8 should be performed by yModem transfer from the "
           "\"Logger Maintenance Menu\"!";
    QTest::newRow("configuration, in the menu")
        << false << QByteArray("Logger Version 2.0 Build 3\r\n[0]") << kQuitMenu;
  }
  void refusals() {
    QFETCH(bool, firmware);
    QFETCH(QByteArray, loggerText);
    QFETCH(QString, message);
    openSession();
    loggerSays("SN=4711\rLINK_ESTABLISHED\r\n" + loggerText);
    const int refreshes = frame->refreshes;
    (firmware ? frame->mnuUpgradeFW : frame->mnuUpdateCFG)->trigger();
    QCOMPARE(prompts->messages, QStringList{message});
    QVERIFY(prompts->fileDialogs.isEmpty());
    QCOMPARE(frame->refreshes, refreshes);
    logger->drain(50);
    QCOMPARE(logger->received, QByteArray());
  }

  // Without the relay link the configuration update makes neither check.
  void configurationWithoutLinkIsNotChecked() {
    openSession();
    loggerSays("SN=4711\rLogger Version 1.7 Build 3\r\n[0]");
    QVERIFY(frame->mnuUpdateCFG->isEnabled());
    writeFile(env->path("a.cfg"), "X=1\r\n");
    prompts->fileAnswers << env->path("a.cfg");
    frame->mnuUpdateCFG->trigger();
    QVERIFY(prompts->messages.isEmpty());
    QCOMPARE(prompts->fileDialogs, QStringList{"Select configuration file"});
    QVERIFY(logger->waitFor(3));
    QCOMPARE(logger->received, QByteArray("\x01\xA3\x04", 3));
    QCOMPARE(session->Configuration.value("CFGFILE"), QFile::encodeName(env->path("a.cfg")));
  }

  // The dialog starts from the remembered file; cancelling it sends nothing
  // but still refreshes the commands.
  void cancelledDialog_data() {
    QTest::addColumn<bool>("firmware");
    QTest::newRow("firmware") << true;
    QTest::newRow("configuration") << false;
  }
  void cancelledDialog() {
    QFETCH(bool, firmware);
    openSession();
    loggerSays("SN=4711\rLINK_ESTABLISHED\r\nLogger Version 1.9 Build 3\r\nRunning\r\n");
    session->Configuration.setValue(firmware ? "FWFILE" : "CFGFILE", "/srv/old file");
    const int refreshes = frame->refreshes;
    (firmware ? frame->mnuUpgradeFW : frame->mnuUpdateCFG)->trigger();
    QCOMPARE(prompts->fileDialogs,
             QStringList{firmware ? "Select firmware file" : "Select configuration file"});
    QCOMPARE(prompts->fileDialogPresets, QStringList{"/srv/old file"});
    QCOMPARE(frame->refreshes, refreshes + 1);
    QVERIFY(prompts->messages.isEmpty());
    logger->drain(50);
    QCOMPARE(logger->received, QByteArray());
    QVERIFY(session->terminalActive());
  }

  // From the menu to the logger: the chosen file goes out under its own name.
  void upgradeFromTheMenu() {
    openSession();
    loggerSays("SN=4711\rLINK_ESTABLISHED\r\nLogger Version 1.9 Build 3\r\n");
    writeFile(env->path("new fw.bin"), "ABC");
    prompts->fileAnswers << env->path("new fw.bin");
    frame->mnuUpgradeFW->trigger();
    QVERIFY(logger->waitFor(3));
    logger->write("\x01\x06\x04");
    const QByteArray header = "FILENAME=new fw.bin&FILESIZE=3\r\n";
    QVERIFY(logger->waitFor(3 + header.size() + 3));
    QCOMPARE(logger->received, "\x01\xA5\x04" + header + "ABC");
    logger->write("\x01\x06\x04");
    QTRY_COMPARE_WITH_TIMEOUT(prompts->messages, QStringList{"Upgrading firmware succeeded!"},
                              5000);
    QTRY_VERIFY(!session->progressShown());
    QVERIFY(frame->mnuUpgradeFW->isEnabled());
  }
};

int main(int argc, char **argv) {
  qrl::TApplication app(argc, argv);
  TestMaintenanceCommands test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_maintenance_commands.moc"
