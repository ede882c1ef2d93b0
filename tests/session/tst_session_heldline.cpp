#include "comms/port.h"
#include "comms/porterror.h"
#include "platform/ticks.h"
#include "session/childfrm.h"
#include "view/terminalwidget.h"

#include "comtable.h"
#include "loggersim.h"
#include "scriptedprompts.h"
#include "sessions.h"
#include "testenv.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLabel>
#include <QProcess>
#include <QTest>

#include <memory>

using namespace qrl;

// A serial session at 1200 baud whose logger stops reading its line, as a
// real UART with a stopped receiver does: the session keeps working, says the
// line is held, refuses what does not fit whole, and closes at once.
class TestSessionHeldLine : public QObject {
  Q_OBJECT
  std::unique_ptr<TestEnvironment> env;
  ScriptedPrompts *prompts = nullptr;
  QProcess sim;
  std::unique_ptr<TChildFrm> session;

  // The simulator on a pty that stops reading after the session's first bytes.
  void openHeldSession() {
    const QByteArray ready =
        launchLoggerSim(sim, {"--pty", "--baud", "1200", "--hold", "100000000@1"});
    QVERIFY(ready.startsWith("pty "));
    QVERIFY(mapComPort(1, QString::fromLatin1(ready.mid(4))));
    session = createSessionFromFile(*env, "TYPE=COM\r\nCOMPORT=1\r\nBAUDRATE=1200\r\n");
    QVERIFY(session->portOpen());
  }

  // Pastes until the port refuses one; returns how many it took.
  int pasteUntilRefused(const QString &text) {
    QGuiApplication::clipboard()->setText(text);
    for (int pastes = 0; pastes < 100; ++pastes) {
      const qint64 before = session->ApdComPort->queuedBytes();
      try {
        session->EditPasteItemClick();
      } catch (const PortError &error) {
        // Whole or not at all: the refused paste queued nothing.
        if (session->ApdComPort->queuedBytes() != before)
          return -1;
        refusal = error.message();
        return pastes;
      }
      QTest::qWait(20);
    }
    return -1;
  }
  QString refusal;

private slots:
  void init() {
    env = std::make_unique<TestEnvironment>();
    prompts = ScriptedPrompts::install();
    refusal.clear();
  }
  void cleanup() {
    session.reset();
    if (sim.state() != QProcess::NotRunning)
      stopLoggerSim(sim);
    setTickLength(kDefaultTick);
    env.reset();
  }

  void pastesKeysAndTheStatusLine() {
    openHeldSession();
    const QString status = session->StatusLab->text();
    const int taken = pasteUntilRefused(QString(5600, QChar('p')));
    QVERIFY2(taken >= 1, qPrintable(QString::number(taken)));
    QVERIFY(refusal.contains("output buffer is full"));
    QVERIFY(session->portOpen());
    QVERIFY(session->terminalActive());

    const qint64 waiting = session->ApdComPort->queuedBytes();
    QVERIFY(waiting > 0);
    QTRY_COMPARE_WITH_TIMEOUT(session->StatusLab->text(),
                              status + QStringLiteral(" [HELD: %1 bytes waiting]").arg(waiting),
                              5000);

    // A key with no room is not sent, and the error label says why.
    while (session->ApdComPort->GetOutBuffFree() > 0)
      session->ApdComPort->PutChar('k');
    QTest::keyClick(session->AdTerminal, Qt::Key_A);
    QVERIFY(session->ErrorLab->text().contains("output buffer is full"));
    QCOMPARE(prompts->messages, QStringList());
  }

  // Disconnect drops what a held line keeps, without waiting on it, and the
  // next connection starts empty; closing the window does the same.
  void closingIsNotHeldUp() {
    openHeldSession();
    QVERIFY(pasteUntilRefused(QString(5600, QChar('p'))) >= 1);
    QElapsedTimer closing;
    closing.start();
    session->Disconnect();
    QVERIFY2(closing.elapsed() < 2000, qPrintable(QString::number(closing.elapsed())));
    QVERIFY(!session->portOpen());
    QVERIFY(!session->StatusLab->text().contains("HELD"));

    session->Connect();
    QVERIFY(session->portOpen());
    QTRY_COMPARE_WITH_TIMEOUT(session->ApdComPort->queuedBytes(), 0, 2000); // its CR left
    QVERIFY(pasteUntilRefused(QString(5600, QChar('p'))) >= 0);
    closing.restart();
    session.reset();
    QVERIFY2(closing.elapsed() < 2000, qPrintable(QString::number(closing.elapsed())));
  }
};

QTEST_MAIN(TestSessionHeldLine)
#include "tst_session_heldline.moc"
