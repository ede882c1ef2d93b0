#include "comms/port.h"
#include "dialogs/postedmessages.h"
#include "session/childfrm.h"
#include "session/elidedlabel.h"
#include "view/terminalwidget.h"

#include "sessionfixture.h"
#include "testfiles.h"

#include <QDir>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <memory>

using namespace qrl;
using Phase = MaintenanceExchange::Phase;

// Firmware upgrade and configuration update from a session window: against the
// logger simulator behind its relay, and against a logger the test plays on a
// loopback socket where the exact moment of each reply matters.
class TestSessionMaintenance : public SessionFixture {
  Q_OBJECT

  QString file(const QString &name, const QByteArray &bytes) {
    const QString path = env->path(name);
    writeFile(path, bytes);
    return path;
  }
  QString store() const { return env->path("store"); }

  // A relay session linked to the simulator, which runs with `faults`.
  void openSimSession(const QStringList &faults = {}) {
    linkToSimulator(QStringList{"--store", store()} + faults);
    QTRY_COMPARE_WITH_TIMEOUT(session->LoggerSN, QByteArray("4711"), 10000);
  }

  // A direct TCP session to the test's own logger, which reports its serial
  // number and confirms the link as a relay would.
  void openFakeSession() {
    connectToFakeLogger();
    QTRY_VERIFY_WITH_TIMEOUT(session->LinkTrigger != 0, 5000);
    logger->write("SN=4711\rLINK_ESTABLISHED\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(session->LinkEstablished, 5000);
    QCOMPARE(session->LoggerSN, QByteArray("4711"));
  }

  // The request went out; the logger accepts it.
  void acceptRequest() {
    QVERIFY(logger->waitFor(3));
    logger->write(kAck);
    QTRY_VERIFY_WITH_TIMEOUT(session->progressShown(), 5000);
  }

  void checkBackToIdle() {
    QTRY_COMPARE_WITH_TIMEOUT(pendingMessages(), 0, 10000);
    QVERIFY(!session->progressShown());
    QVERIFY(session->terminalActive());
    QCOMPARE(session->Maintenance->phase(), Phase::Idle);
    QVERIFY(!session->Maintenance->triggers().anyArmed());
    QVERIFY(!session->Maintenance->hasStream());
  }

private slots:
  void init() { setUpSession(); }
  void cleanup() { tearDownSession(); }

  void firmwareUpgradeAgainstTheSimulator_data() {
    QTest::addColumn<int>("size");
    for (int size : {0, 1028, 1029, 2058, 2059, 5000})
      QTest::newRow(QByteArray::number(size).constData()) << size;
  }
  void firmwareUpgradeAgainstTheSimulator() {
    QFETCH(int, size);
    openSimSession();
    const QByteArray body = patternBytes(size);
    const QString path = file("Logger-2.0.bin", body);
    session->StartFirmwareUpgrade(path);
    QCOMPARE(session->Configuration.value("FWFILE"), QFile::encodeName(path));
    QVERIFY(session->Unsaved);
    QVERIFY(!session->terminalActive());
    QVERIFY(!session->progressShown());
    // What the strip showed once the last block was out (a small file is
    // through before a poll could see it).
    QString title;
    int maximum = -1;
    bool terminalBack = false;
    connect(session->Maintenance, &MaintenanceExchange::phaseChanged, this, [&](Phase phase) {
      if (phase == Phase::FinalReplyPending && session->progressShown()) {
        title = session->ProgressTitle->text();
        maximum = session->ProgressBar->maximum();
        terminalBack = session->terminalActive();
      }
    });
    QTRY_COMPARE_WITH_TIMEOUT(prompts->messages, QStringList{"Upgrading firmware succeeded!"},
                              20000);
    checkBackToIdle();
    QCOMPARE(title, QStringLiteral("Upgrading firmware, Please wait..."));
    QCOMPARE(maximum, size / 1029);
    QVERIFY(terminalBack);
    QCOMPARE(readFile(QDir(store()).filePath("Logger-2.0.bin")), body);
  }

  // The configuration is stored under the name the logger reported.
  void configurationUpdateAgainstTheSimulator() {
    openSimSession();
    const QString path = file("site A.cfg", "INTERVAL=60\r\n");
    session->StartConfigUpdate(path);
    QTRY_COMPARE_WITH_TIMEOUT(prompts->messages, QStringList{"Updating configuration succeeded!"},
                              20000);
    checkBackToIdle();
    QCOMPARE(readFile(QDir(store()).filePath("LOGGER_4711.cfg")), QByteArray("INTERVAL=60\r\n"));
    QVERIFY(!QFile::exists(QDir(store()).filePath("site A.cfg")));
  }

  void simulatorFaults_data() {
    QTest::addColumn<QStringList>("faults");
    QTest::addColumn<QStringList>("messages");
    QTest::addColumn<bool>("stripSeen");
    QTest::newRow("request refused")
        << QStringList{"--nak", "request"}
        << QStringList{"Upgrading firmware failed, command not accepted!"} << false;
    QTest::newRow("file refused") << QStringList{"--nak", "file"}
                                  << QStringList{"Upgrading firmware failed, file not accepted!"}
                                  << true;
    QTest::newRow("request unanswered")
        << QStringList{"--silent", "request"}
        << QStringList{"Upgrading firmware failed, no reply to the request within 0.72 s!"}
        << false;
    QTest::newRow("final reply missing")
        << QStringList{"--silent", "final"}
        << QStringList{"Upgrading firmware failed, timeout occured!"} << true;
    // More than the held socket and the port's buffer take: the pump stops.
    QTest::newRow("line held for good")
        << QStringList{"--hold", "100000000@20000"}
        << QStringList{"Upgrading firmware failed, the line stopped taking data!"} << true;
  }
  void simulatorFaults() {
    QFETCH(QStringList, faults);
    QFETCH(QStringList, messages);
    QFETCH(bool, stripSeen);
    openSimSession(faults);
    bool shown = false;
    connect(session->Maintenance, &MaintenanceExchange::phaseChanged, this,
            [&](Phase phase) { shown |= phase == Phase::Sending; });
    const int size = faults.contains("--hold") ? 300000 : 3000;
    session->StartFirmwareUpgrade(file("fw.bin", patternBytes(size)));
    QTRY_COMPARE_WITH_TIMEOUT(session->Maintenance->phase(), Phase::Idle, 20000);
    checkBackToIdle();
    QCOMPARE(prompts->messages, messages);
    QCOMPARE(shown, stripSeen);
  }

  // The link's end in the middle of the file is a failure with its reason,
  // in a warning box and in the red label, never a strip that just goes away.
  void linkLostMidFile_data() {
    QTest::addColumn<bool>("firmware");
    QTest::addColumn<QString>("title");
    QTest::newRow("firmware") << true << "Upgrading firmware";
    QTest::newRow("configuration") << false << "Updating configuration";
  }
  void linkLostMidFile() {
    QFETCH(bool, firmware);
    QFETCH(QString, title);
    openSimSession({"--drop-after", "20000"});
    const QString path = file("big.bin", patternBytes(100000));
    if (firmware)
      session->StartFirmwareUpgrade(path);
    else
      session->StartConfigUpdate(path);
    QTRY_COMPARE_WITH_TIMEOUT(prompts->messages.size(), 1, 20000);
    // Closed or reset, as the relay's end had our bytes read or not.
    const QString reason = session->ApdComPort->lossReason();
    QVERIFY2(reason == "the connection was closed by the other side" ||
                 reason == "the connection broke (Winsock error 10054)",
             qPrintable(reason));
    const QString message = title + " failed, link lost: " + reason + "!";
    QCOMPARE(prompts->messages, QStringList{message});
    QCOMPARE(prompts->warnings, prompts->messages);
    QCOMPARE(session->ErrorLab->text(), message);
    QVERIFY(!session->portOpen());
    QTRY_COMPARE_WITH_TIMEOUT(pendingMessages(), 0, 10000);
    QVERIFY(!session->progressShown());
    QCOMPARE(session->Maintenance->phase(), Phase::Idle);
    QVERIFY(!session->Maintenance->triggers().anyArmed());
    QVERIFY(!session->Maintenance->hasStream());
  }

  // Tiled narrow, the strip cuts its title rather than let the bar or "Abort"
  // run over it; the tool tip has the whole title.
  void stripFitsNarrowWindows_data() {
    QTest::addColumn<int>("width");
    for (int width : {180, 256, 341, 658})
      QTest::newRow(QByteArray::number(width).constData()) << width;
  }
  void stripFitsNarrowWindows() {
    QFETCH(int, width);
    logger = std::make_unique<FakeLogger>();
    session = createSession(tcpConfig(logger->port()), QSize(width, 300));
    QVERIFY(logger->accept());
    session->show();
    session->StartFirmwareUpgrade(file("fw.bin", patternBytes(300000)));
    acceptRequest();
    QTRY_VERIFY(session->ProgressPanel->isVisible());
    QTest::qWait(20);
    const QRect panel = session->ProgressPanel->contentsRect();
    const QRect title = session->ProgressTitle->geometry();
    const QRect bar = session->ProgressBar->geometry();
    const QRect abort = session->CancelXfrBtn->geometry();
    QVERIFY2(title.right() < bar.left() && bar.right() < abort.left(),
             qPrintable(QString("%1 %2 %3").arg(title.right()).arg(bar.left()).arg(abort.left())));
    QVERIFY(panel.contains(abort));
    QVERIFY(bar.width() >= 20);
    const QString whole = QStringLiteral("Upgrading firmware, Please wait...");
    const auto *titleLabel = qobject_cast<ElidedLabel *>(session->ProgressTitle);
    QVERIFY(titleLabel);
    QCOMPARE(titleLabel->toolTipText(), whole);
    const QString shown = titleLabel->shownText();
    QVERIFY2(shown == whole || shown.endsWith(QChar(0x2026)), qPrintable(shown));
    if (width >= 658)
      QCOMPARE(shown, whole);
    session->CancelXfrBtn->click();
  }

  // The same NAK bytes mean a refused command before the strip is shown and
  // a refused file after.
  void nakBeforeAndAfterTheStrip_data() {
    QTest::addColumn<bool>("afterStrip");
    QTest::addColumn<QString>("message");
    QTest::newRow("before") << false << "Updating configuration failed, command not accepted!";
    QTest::newRow("after") << true << "Updating configuration failed, file not accepted!";
  }
  void nakBeforeAndAfterTheStrip() {
    QFETCH(bool, afterStrip);
    QFETCH(QString, message);
    openFakeSession();
    session->StartConfigUpdate(file("a.cfg", patternBytes(200000)));
    // Until the logger answers, the status line says what the window waits for.
    const QString waiting = QStringLiteral(" [WAITING for the logger's reply]");
    QVERIFY2(session->StatusLab->text().endsWith(waiting), qPrintable(session->StatusLab->text()));
    if (afterStrip)
      acceptRequest();
    else
      QVERIFY(logger->waitFor(3));
    QCOMPARE(session->StatusLab->text().contains(waiting), !afterStrip);
    logger->write(kNak);
    QTRY_COMPARE_WITH_TIMEOUT(prompts->messages, QStringList{message}, 10000);
    QCOMPARE(prompts->warnings, prompts->messages);
    QVERIFY(!session->StatusLab->text().contains(waiting));
    checkBackToIdle();
    // The pump stopped: what was still to go stays here.
    logger->drain(100);
    const qsizetype got = logger->received.size();
    logger->drain(100);
    QCOMPARE(logger->received.size(), got);
    QVERIFY(got < 200000);
  }

  // Abort sits on the strip: it can be pressed while sending and while the
  // final reply is awaited. It sends and shows nothing.
  void abort_data() {
    QTest::addColumn<bool>("whileSending");
    QTest::newRow("sending") << true;
    QTest::newRow("final reply pending") << false;
  }
  void abort() {
    QFETCH(bool, whileSending);
    openFakeSession();
    const int size = whileSending ? 300000 : 2000;
    session->StartFirmwareUpgrade(file("fw.bin", patternBytes(size)));
    acceptRequest();
    if (whileSending)
      QTRY_VERIFY_WITH_TIMEOUT(session->ProgressBar->value() >= 2, 10000);
    else
      QTRY_COMPARE_WITH_TIMEOUT(session->Maintenance->phase(), Phase::FinalReplyPending, 10000);
    session->CancelXfrBtn->click();
    checkBackToIdle();
    QVERIFY(prompts->messages.isEmpty());
    logger->drain(100);
    const qsizetype got = logger->received.size();
    logger->write(kAck); // too late: nothing is armed for it
    logger->drain(200);
    QCOMPARE(logger->received.size(), got);
    if (whileSending)
      QVERIFY(got < size);
    QVERIFY(prompts->messages.isEmpty());
    // The logger may still be counting file bytes: the user is told how many.
    if (whileSending) {
      const qsizetype body =
          logger->received.indexOf("\r\n", logger->received.indexOf("FILENAME="));
      QVERIFY(body > 0);
      const qint64 owed = size - (got - (body + 2));
      QCOMPARE(session->ErrorLab->text(),
               QStringLiteral("Transfer aborted: the logger may still be waiting for %1 bytes. "
                              "Disconnect and connect again to reset it.")
                   .arg(owed));
      // Until a new transfer starts.
      session->StartConfigUpdate(file("a.cfg", "x"));
      QCOMPARE(session->ErrorLab->text(), QString());
      session->CancelXfrBtnClick();
      QVERIFY(logger->waitFor(got + 3));
    } else {
      QCOMPARE(session->ErrorLab->text(), QString());
    }
  }

  // The same word after an aborted upload, until the next Connect.
  void abortNoteEndsWithConnect() {
    openFakeSession();
    session->StartFirmwareUpgrade(file("fw.bin", patternBytes(300000)));
    acceptRequest();
    QTRY_VERIFY_WITH_TIMEOUT(session->ProgressBar->value() >= 2, 10000);
    session->CancelXfrBtn->click();
    QVERIFY(session->ErrorLab->text().startsWith("Transfer aborted: the logger may still"));
    session->Disconnect();
    QVERIFY(session->ErrorLab->text().startsWith("Transfer aborted"));
    session->Connect();
    QCOMPARE(session->ErrorLab->text(), QString());
  }

  void unreadableFileGivesItsErrorAndSendsNoHeader() {
    openFakeSession();
    const QString path = file("fw.bin", "1234");
    session->StartFirmwareUpgrade(path);
    QVERIFY(QFile::remove(path));
    QVERIFY(logger->waitFor(3));
    logger->write(kAck);
    QTRY_COMPARE_WITH_TIMEOUT(prompts->messages.size(), 1, 10000);
    QVERIFY(prompts->messages.first().contains(path));
    checkBackToIdle();
    logger->drain(100);
    QCOMPARE(logger->received, QByteArray("\x01\xA5\x04", 3));
  }

  // The link dropping in any state leaves nothing behind for the next connection.
  void linkDrop_data() {
    QTest::addColumn<Phase>("when");
    QTest::newRow("request pending") << Phase::RequestPending;
    QTest::newRow("sending") << Phase::Sending;
    QTest::newRow("final reply pending") << Phase::FinalReplyPending;
  }
  void linkDrop() {
    QFETCH(Phase, when);
    openFakeSession();
    session->StartFirmwareUpgrade(
        file("fw.bin", patternBytes(when == Phase::Sending ? 300000 : 100)));
    if (when == Phase::RequestPending)
      QVERIFY(logger->waitFor(3));
    else
      acceptRequest();
    QTRY_COMPARE_WITH_TIMEOUT(session->Maintenance->phase(), when, 10000);
    logger->hangUp();
    QTRY_VERIFY_WITH_TIMEOUT(!session->portOpen(), 5000);
    QVERIFY(!session->progressShown());
    QCOMPARE(session->Maintenance->phase(), Phase::Idle);
    QVERIFY(!session->Maintenance->hasStream());
    // Said once, with the reason; the next connection hears nothing more of it.
    QTRY_COMPARE(prompts->messages.size(), 1);
    QCOMPARE(prompts->messages.first(),
             "Upgrading firmware failed, link lost: " + session->ApdComPort->lossReason() + "!");
    prompts->messages.clear();

    session->Connect();
    QVERIFY(logger->accept());
    logger->drain(int(ticks(MaintenanceExchange::kFinalReplyTicks).count()) + 200);
    QCOMPARE(logger->received, QByteArray());
    QTRY_COMPARE(pendingMessages(), 0);
    QVERIFY(prompts->messages.isEmpty());
    QVERIFY(!session->progressShown());
  }

  // Letter case counts, as on the file system: "FW.BIN" and "fw.bin" are two files.
  void storedPathAndLetterCase_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("unsaved");
    QTest::newRow("same path") << "fw.bin" << false;
    QTest::newRow("other letter case") << "FW.BIN" << true;
  }
  void storedPathAndLetterCase() {
    QFETCH(QString, stored);
    QFETCH(bool, unsaved);
    openFakeSession();
    session->Configuration.setValue("FWFILE", QFile::encodeName(env->path(stored)));
    session->Unsaved = false;
    session->StartFirmwareUpgrade(env->path("fw.bin"));
    QCOMPARE(session->Unsaved, unsaved);
    QCOMPARE(session->Configuration.value("FWFILE"), QFile::encodeName(env->path("fw.bin")));
  }
};

int main(int argc, char **argv) {
  QApplication app(argc, argv);
  TestSessionMaintenance test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_session_maintenance.moc"
