#include "comms/port.h"
#include "comms/porterror.h"
#include "platform/ticks.h"
#include "session/childfrm.h"
#include "ymodem/protocol.h"

#include "cpuuse.h"
#include "sessionfixture.h"
#include "testfiles.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

using namespace qrl;
using Phase = MaintenanceExchange::Phase;

// Every transfer that gives up on a held TCP line drops what waits there. Once
// the logger reads again and the line has taken the rest, the idle session
// must not ask to be woken for room it has nothing to fill, or every pass of
// the event loop wakes it.
class TestSessionFlush : public SessionFixture {
  Q_OBJECT

  enum class Caller {
    UpgradeAborted,
    UpgradeHeldForGood,
    ConfigAborted,
    ConfigHeldForGood,
    YmodemWaitsOut,
    YmodemCancelled,
    CameraFails,
  };

  bool lineHeld() const {
    return session->ApdComPort->stalledFor() >= scaled(TApdWinsockPort::kHeldAfter);
  }

  // The logger stops reading; what the session sends from now on backs up.
  void stopReading() {
    logger->received += logger->peer->readAll();
    logger->peer->setReadBufferSize(1);
  }

  // Fills the held line through the session's port until it refuses more.
  void fillLine() {
    const QByteArray block(TApdWinsockPort::kBufferBytes, 'x');
    bool full = false;
    for (int i = 0; i < 5000 && !full; ++i) {
      try {
        session->ApdComPort->PutString(block);
        session->ApdComPort->ProcessCommunications();
      } catch (const PortError &) {
        full = true;
      }
      QCoreApplication::processEvents();
    }
    QVERIFY(full);
    QTRY_VERIFY_WITH_TIMEOUT(lineHeld(), 5000);
  }

  // A direct TCP session to the test's logger, linked as a relay would.
  void openSession() {
    logger = std::make_unique<FakeLogger>();
    logger->backUpEarly();
    session = createSession(tcpConfig(logger->port()));
    QVERIFY(logger->accept());
    QTRY_VERIFY_WITH_TIMEOUT(session->LinkTrigger != 0, 5000);
    logger->write("SN=4711\rLINK_ESTABLISHED\r\n");
    QTRY_VERIFY_WITH_TIMEOUT(session->LinkEstablished, 5000);
  }

  // An upload the logger accepts and then stops reading, until the line holds.
  void startHeldUpload(bool firmware) {
    const QString path = env->path("upload.bin");
    QVERIFY(writeFile(path, patternBytes(1000000)));
    if (firmware)
      session->StartFirmwareUpgrade(path);
    else
      session->StartConfigUpdate(path);
    QVERIFY(logger->waitFor(3));
    logger->write(kAck);
    QTRY_COMPARE_WITH_TIMEOUT(session->Maintenance->phase(), Phase::Sending, 5000);
    stopReading();
    QTRY_VERIFY_WITH_TIMEOUT(lineHeld(), 20000);
  }

  void reachFlush(Caller caller) {
    switch (caller) {
    case Caller::UpgradeAborted:
    case Caller::ConfigAborted:
      startHeldUpload(caller == Caller::UpgradeAborted);
      session->CancelXfrBtn->click();
      QCOMPARE(session->Maintenance->phase(), Phase::Idle);
      return;
    case Caller::UpgradeHeldForGood:
    case Caller::ConfigHeldForGood:
      startHeldUpload(caller == Caller::UpgradeHeldForGood);
      QTRY_COMPARE_WITH_TIMEOUT(session->Maintenance->phase(), Phase::Idle, 30000);
      QTRY_COMPARE_WITH_TIMEOUT(prompts->messages.size(), 1, 5000);
      QVERIFY2(prompts->messages.first().endsWith("failed, the line stopped taking data!"),
               qPrintable(prompts->messages.first()));
      return;
    case Caller::YmodemWaitsOut:
    case Caller::YmodemCancelled:
      QVERIFY(writeFile(env->path("send.bin"), patternBytes(5000)));
      stopReading();
      fillLine();
      session->StartYmodemSend(env->path("send.bin"));
      QVERIFY(session->progressShown());
      logger->write("C");
      if (caller == Caller::YmodemCancelled) {
        QTest::qWait(int(scaled(TApdWinsockPort::kHeldAfter).count()));
        session->CancelXfrBtn->click();
      }
      QTRY_VERIFY_WITH_TIMEOUT(!session->yModemProtocol->InProgress(), 60000);
      return;
    case Caller::CameraFails:
      stopReading();
      fillLine();
      session->CameraShow();
      QTRY_COMPARE_WITH_TIMEOUT(prompts->messages,
                                QStringList{"Initializing camera failed, timeout occured!"}, 60000);
      return;
    }
  }

private slots:
  void init() { setUpSession(); }
  void cleanup() { tearDownSession(); }

  void idleAfterTheFlush_data() {
    QTest::addColumn<Caller>("caller");
    QTest::newRow("upgrade aborted") << Caller::UpgradeAborted;
    QTest::newRow("upgrade held for good") << Caller::UpgradeHeldForGood;
    QTest::newRow("configuration update aborted") << Caller::ConfigAborted;
    QTest::newRow("configuration update held for good") << Caller::ConfigHeldForGood;
    QTest::newRow("YMODEM wait ends") << Caller::YmodemWaitsOut;
    QTest::newRow("YMODEM cancelled") << Caller::YmodemCancelled;
    QTest::newRow("camera fails") << Caller::CameraFails;
  }
  void idleAfterTheFlush() {
    QFETCH(Caller, caller);
    openSession();
    reachFlush(caller);
    if (QTest::currentTestFailed())
      return;

    // The logger reads again and the line takes what is left of it.
    logger->peer->setReadBufferSize(0);
    QTRY_VERIFY_WITH_TIMEOUT((logger->drain(10), session->ApdComPort->queuedBytes() == 0), 20000);
    QVERIFY(session->portOpen());
    QVERIFY(!session->ApdComPort->waitsForRoom());

    const double before = processCpuSeconds();
    QTest::qWait(1000);
    const double used = processCpuSeconds() - before;
    qInfo("%.3f s of CPU in an idle second", used);
    QVERIFY2(used < 0.05, qPrintable(QStringLiteral("%1 s of CPU in an idle second").arg(used)));
  }
};

QTEST_MAIN(TestSessionFlush)
#include "tst_session_flush.moc"
