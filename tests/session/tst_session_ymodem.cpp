#include "comms/port.h"
#include "dialogs/postedmessages.h"
#include "main/mainfrm.h"
#include "platform/ticks.h"
#include "session/childfrm.h"
#include "view/terminalwidget.h"
#include "ymodem/protocol.h"

#include "comtable.h"
#include "loggersim.h"
#include "lrzszpeer.h"
#include "ptypair.h"
#include "scriptedprompts.h"
#include "sessions.h"
#include "testenv.h"
#include "testfiles.h"

#include <QAction>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QSerialPort>
#include <QTest>

#include <climits>
#include <memory>

using namespace qrl;
using qrl::test::PtyPair;

namespace {
// Collects what the session's port receives, beside the terminal.
struct Tap : ByteSink {
  QByteArray bytes;
  void receive(QByteArrayView chunk) override { bytes.append(chunk.data(), chunk.size()); }
};
} // namespace

// YMODEM from the main window's menu: against the logger simulator, and on a
// serial session whose other end (a pseudo-terminal) the test holds itself.
class TestSessionYmodem : public QObject {
  Q_OBJECT
  std::unique_ptr<TestEnvironment> env;
  ScriptedPrompts *prompts = nullptr;
  ScriptedDialogs dialogs;
  std::unique_ptr<TMainFrm> frame;
  std::unique_ptr<PtyPair> pty;
  std::unique_ptr<LrzszPeer> peer;
  QProcess sim;
  Tap tap;

  QString folder(const QString &name) {
    const QString path = env->path(name);
    QDir().mkpath(path);
    return path;
  }
  TChildFrm *openSession(const QByteArray &configuration) {
    writeFile(env->path("s.zvc"), configuration);
    TChildFrm *session = frame->OpenSessionFile(env->path("s.zvc"));
    session->ApdComPort->attach(&tap);
    return session;
  }
  // A serial session on COM1, one end of a pty pair; the other end is pty->b().
  TChildFrm *openSerialSession() {
    pty = std::make_unique<PtyPair>(env->path("."));
    if (!pty->start())
      return nullptr;
    if (!mapComPort(1, pty->a()))
      return nullptr;
    TChildFrm *session = openSession("TYPE=COM\r\nCOMPORT=1\r\nBAUDRATE=115200\r\n");
    return session->portOpen() ? session : nullptr;
  }
  // Types a console command to the simulator and waits for its answer.
  void command(TChildFrm *session, const QByteArray &line, const QByteArray &answer) {
    tap.bytes.clear();
    session->ApdComPort->PutString(line + '\r');
    QTRY_VERIFY_WITH_TIMEOUT(tap.bytes.contains(answer), 10000);
  }
  void checkIdle(TChildFrm *session) {
    QTRY_COMPARE_WITH_TIMEOUT(pendingMessages(), 0, 10000);
    QVERIFY(session->ProgressPanel->isHidden());
    QVERIFY(session->terminalActive());
    QVERIFY(!session->yModemProtocol->InProgress());
    QVERIFY(frame->mnuYmodemSend->isEnabled());
    QVERIFY(frame->mnuYmodemRecv->isEnabled());
  }

private slots:
  void init() {
    env = std::make_unique<TestEnvironment>();
    // Short waits, with room for a loaded machine.
    setTickLength(std::chrono::milliseconds{20});
    prompts = ScriptedPrompts::install();
    dialogs = {};
    dialogs.install();
    frame = std::make_unique<TMainFrm>(QStringList{env->path("none.zvc")});
    frame->show();
    QTRY_COMPARE(dialogs.shown.size(), 1); // the untyped start-up session, cancelled
    QTRY_COMPARE(frame->sessions().size(), 0);
    tap.bytes.clear();
  }
  void cleanup() {
    peer.reset();
    frame.reset();
    if (sim.state() != QProcess::NotRunning)
      stopLoggerSim(sim);
    pty.reset();
    setModalRunner({});
    env.reset();
  }

  void sendAndReceiveThroughTheSimulator() {
    const QString store = folder("store");
    const QString outgoing = folder("Out Going");
    const QByteArray content = randomBytes(70000, 1);
    writeFile(outgoing + "/Site.CFG", content);
    const quint16 port = listeningPort(launchLoggerSim(
        sim, {"--listen", "127.0.0.1:0", "--store", store, "--send-file", outgoing + "/Site.CFG"}));
    QVERIFY(port != 0);
    TChildFrm *session = openSession(tcpConfig(port));
    QTRY_VERIFY_WITH_TIMEOUT(session->terminalActive(), 10000);
    session->Unsaved = false;

    // Send: the logger's console command first, then the menu.
    command(session, "RB", "start sending now");
    prompts->fileAnswers << outgoing + "/Site.CFG";
    frame->mnuYmodemSend->trigger();
    QCOMPARE(prompts->fileDialogs, QStringList{"Select file to send"});
    QVERIFY(!session->ProgressPanel->isHidden());
    QCOMPARE(session->ProgressTitle->text(), QStringLiteral("Sending file, Please wait..."));
    QVERIFY(!session->terminalActive());
    QVERIFY(!frame->mnuYmodemSend->isEnabled());
    QVERIFY(!frame->mnuYmodemRecv->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(prompts->messages, QStringList{"Sending file succeeded!"}, 60000);
    checkIdle(session);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(store + "/site.cfg"), content, 10000);
    QCOMPARE(session->Configuration.value("SENDPATH"), QFile::encodeName(outgoing + "/"));
    QVERIFY(session->Unsaved);

    // Receive: the file the logger hands out arrives in upper case.
    const QString incoming = folder("in");
    command(session, "SB", "start receiving now");
    prompts->folderAnswers << incoming;
    frame->mnuYmodemRecv->trigger();
    QCOMPARE(prompts->folderDialogs, QStringList{"Save received file to"});
    QCOMPARE(session->ProgressTitle->text(), QStringLiteral("Receiving file, Please wait..."));
    QTRY_COMPARE_WITH_TIMEOUT(prompts->messages.size(), 2, 60000);
    QCOMPARE(prompts->messages.last(), QStringLiteral("Receiving file succeeded!"));
    checkIdle(session);
    QCOMPARE(readFile(incoming + "/SITE.CFG"), content);
    QCOMPARE(session->Configuration.value("RECVPATH"), QFile::encodeName(incoming));
  }

  // The link's end in the middle of a file fails the transfer with the
  // reason, in a warning box and the red label; the strip does not just go.
  void linkLostMidFile_data() {
    QTest::addColumn<bool>("sending");
    QTest::addColumn<int>("dropAfter"); // bytes the logger takes before it drops
    QTest::newRow("send") << true << 20000;
    QTest::newRow("receive") << false << 30; // the command, 'C's and some ACKs
  }
  void linkLostMidFile() {
    QFETCH(bool, sending);
    QFETCH(int, dropAfter);
    const QString outgoing = folder("out");
    writeFile(outgoing + "/Site.CFG", randomBytes(70000, 2));
    const quint16 port = listeningPort(
        launchLoggerSim(sim, {"--listen", "127.0.0.1:0", "--store", folder("store"), "--send-file",
                              outgoing + "/Site.CFG", "--drop-after", QString::number(dropAfter)}));
    QVERIFY(port != 0);
    TChildFrm *session = openSession(tcpConfig(port));
    QTRY_VERIFY_WITH_TIMEOUT(session->terminalActive(), 10000);
    if (sending) {
      command(session, "RB", "start sending now");
      session->StartYmodemSend(outgoing + "/Site.CFG");
    } else {
      command(session, "SB", "start receiving now");
      session->StartYmodemReceive(folder("in"));
    }
    QTRY_COMPARE_WITH_TIMEOUT(prompts->messages.size(), 1, 30000);
    const QString reason = session->ApdComPort->lossReason();
    QVERIFY(!reason.isEmpty());
    const QString message = QString(sending ? "Sending file" : "Receiving file") +
                            " failed, link lost: " + reason + "!";
    QCOMPARE(prompts->messages, QStringList{message});
    QCOMPARE(prompts->warnings, prompts->messages);
    QCOMPARE(session->ErrorLab->text(), message);
    QTRY_COMPARE_WITH_TIMEOUT(pendingMessages(), 0, 10000);
    QVERIFY(session->ProgressPanel->isHidden());
    QVERIFY(!session->yModemProtocol->InProgress());
  }

  // A logger that stops reading mid-file: a hold shorter than the waits only
  // slows the send; a hold for good ends it by the engine's own limits, with
  // the terminal back and nothing left queued; Abort ends it at once.
  void sendOnAHeldLine_data() {
    QTest::addColumn<QString>("hold");
    QTest::addColumn<int>("tickMs");
    QTest::addColumn<bool>("abort");
    QTest::addColumn<QString>("message");
    QTest::newRow("held 2 s") << "2000@20000" << 20 << false << "Sending file succeeded!";
    QTest::newRow("held for good") << "100000000@20000" << 2 << false << "Sending file failed";
    QTest::newRow("held, aborted")
        << "100000000@20000" << 20 << true << "Sending file failed, Cancel requested!";
  }
  void sendOnAHeldLine() {
    QFETCH(QString, hold);
    QFETCH(int, tickMs);
    QFETCH(bool, abort);
    QFETCH(QString, message);
    const QString store = folder("store");
    const QByteArray content = randomBytes(200000, 3);
    writeFile(env->path("Held.bin"), content);
    const quint16 port = listeningPort(
        launchLoggerSim(sim, {"--listen", "127.0.0.1:0", "--store", store, "--hold", hold}));
    QVERIFY(port != 0);
    TChildFrm *session = openSession(tcpConfig(port));
    QTRY_VERIFY_WITH_TIMEOUT(session->terminalActive(), 10000);
    command(session, "RB", "start sending now");
    setTickLength(std::chrono::milliseconds{tickMs});
    session->StartYmodemSend(env->path("Held.bin"));
    if (abort) {
      // Stuck at the hold, with nothing coming back.
      QTRY_VERIFY_WITH_TIMEOUT(session->yModemProtocol->BytesTransferred() >= 18 * 1024, 20000);
      QTest::qWait(1000);
      session->CancelXfrBtn->click();
    }
    QTRY_COMPARE_WITH_TIMEOUT(prompts->messages.size(), 1, abort ? 5000 : 100000);
    QVERIFY2(prompts->messages.first().startsWith(message), qPrintable(prompts->messages.first()));
    checkIdle(session);
    QVERIFY(session->portOpen());
    if (message.endsWith("succeeded!"))
      QTRY_COMPARE_WITH_TIMEOUT(readFile(store + "/held.bin"), content, 10000);
    else
      QCOMPARE(session->ApdComPort->queuedBytes(), 0);
  }

  // A slow logger that paces the line with XON/XOFF gets the file whole.
  void sendOverXonXoff() {
    const QString store = folder("store");
    const QByteArray content = randomBytes(10000, 4); // the logger stops to store every 4 KB
    writeFile(env->path("Paced.bin"), content);
    const QByteArray ready =
        launchLoggerSim(sim, {"--pty", "--baud", "9600", "--xoff", "--store", store});
    QVERIFY(ready.startsWith("pty "));
    QVERIFY(mapComPort(1, QString::fromLatin1(ready.mid(4))));
    TChildFrm *session = openSession("TYPE=COM\r\nCOMPORT=1\r\nBAUDRATE=9600\r\nFLOWCONTROL=1\r\n");
    QVERIFY(session->portOpen());
    command(session, "RB", "start sending now");
    session->StartYmodemSend(env->path("Paced.bin"));
    QTRY_COMPARE_WITH_TIMEOUT(prompts->messages, QStringList{"Sending file succeeded!"}, 90000);
    checkIdle(session);
    QTRY_COMPARE_WITH_TIMEOUT(readFile(store + "/paced.bin"), content, 10000);
  }

  void cancelledDialogsStartNothing() {
    TChildFrm *session = openSerialSession();
    QVERIFY(session);
    frame->mnuYmodemSend->trigger();
    frame->mnuYmodemRecv->trigger();
    QCOMPARE(prompts->folderDialogs.size(), 1);
    QVERIFY(session->ProgressPanel->isHidden());
    QVERIFY(!session->yModemProtocol->InProgress());
    QVERIFY(prompts->messages.isEmpty());
  }

  void abortDuringSend() {
    TChildFrm *session = openSerialSession();
    QVERIFY(session);
    const QString theirs = folder("theirs");
    peer = std::make_unique<LrzszPeer>();
    peer->start("rb", {"-y"}, pty->b(), theirs);
    writeFile(env->path("big.bin"), randomBytes(4 * 1024 * 1024, 2));
    session->StartYmodemSend(env->path("big.bin"));
    QTRY_VERIFY_WITH_TIMEOUT(session->yModemProtocol->BytesTransferred() > 32 * 1024, 60000);
    session->CancelXfrBtn->click();
    QTRY_COMPARE_WITH_TIMEOUT(prompts->messages,
                              QStringList{"Sending file failed, Cancel requested!"}, 10000);
    checkIdle(session);
    QVERIFY(session->portOpen()); // the link stays as it was
    // rb gives up: at once, or at its next reply when the cancel sequence went
    // into the block it was reading.
    QTRY_VERIFY_WITH_TIMEOUT(!peer->running(), 30000);
    QVERIFY(peer->exitCode() != 0);
    QVERIFY(readFile(theirs + "/big.bin").size() < 4 * 1024 * 1024);
  }

  void engineErrorCancelsAfterTheFlush() {
    TChildFrm *session = openSerialSession();
    QVERIFY(session);
    QSerialPort line(pty->b());
    QVERIFY(line.open(QIODevice::ReadWrite));
    prompts->folderAnswers << folder("in");
    frame->mnuYmodemRecv->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(prompts->messages.size(), 1, 30000);
    QCOMPARE(prompts->messages.first(), QStringLiteral("Receiving file failed, Fatal time out!"));
    checkIdle(session);
    // Four requests for a sender, then the cancel sequence, which survived the flush.
    QByteArray heard;
    QTRY_VERIFY_WITH_TIMEOUT((heard += line.readAll()).contains("CCCC\x18\x18"), 5000);
  }

  void startOnAClosedPortAndRememberedFolder_data() {
    QTest::addColumn<bool>("sameFolder");
    QTest::addColumn<bool>("otherCase");
    QTest::addColumn<bool>("unsaved");
    QTest::newRow("same folder") << true << false << false;
    // Another folder on a file system that tells letter case apart.
    QTest::newRow("same folder, other letter case") << true << true << true;
    QTest::newRow("other folder") << false << false << true;
  }
  void startOnAClosedPortAndRememberedFolder() {
    QFETCH(bool, sameFolder);
    QFETCH(bool, otherCase);
    QFETCH(bool, unsaved);
    const QString from = folder("from") + "/";
    QString stored = sameFolder ? from : folder("elsewhere") + "/";
    if (otherCase)
      stored = stored.toUpper();
    TChildFrm *session =
        openSession("TYPE=COM\r\nCOMPORT=9\r\nSENDPATH=" + QFile::encodeName(stored) + "\r\n");
    QVERIFY(!session->portOpen());
    session->Unsaved = false;
    writeFile(from + "a.txt", "a");
    prompts->fileAnswers << from + "a.txt";
    frame->mnuYmodemSend->trigger();
    // At once, without a wait.
    QCOMPARE(pendingMessages(), 1);
    QTRY_COMPARE(prompts->messages, QStringList{"Sending file failed, File/device not open!"});
    checkIdle(session);
    QCOMPARE(session->Unsaved, unsaved);
    QCOMPARE(session->Configuration.value("SENDPATH"), QFile::encodeName(unsaved ? from : stored));
  }

  // Each session's send dialog opens in its own "SENDPATH", with no file of
  // another session chosen; a session without one opens in the home folder.
  void sendDialogOpensInTheSessionsOwnFolder() {
    const QString mine = folder("mine") + "/";
    const QString theirs = folder("theirs") + "/";
    writeFile(env->path("a.zvc"), "TYPE=COM\r\nCOMPORT=9\r\nSENDPATH=" + QFile::encodeName(mine));
    writeFile(env->path("b.zvc"), "TYPE=COM\r\nCOMPORT=9\r\nSENDPATH=" + QFile::encodeName(theirs));
    writeFile(env->path("c.zvc"), "TYPE=COM\r\nCOMPORT=9\r\n");
    QVERIFY(frame->OpenSessionFile(env->path("a.zvc")));
    writeFile(mine + "a.txt", "a");
    prompts->fileAnswers << mine + "a.txt";
    frame->mnuYmodemSend->trigger(); // the port is closed: it fails at once
    QTRY_COMPARE(prompts->messages.size(), 1);
    QTRY_COMPARE(pendingMessages(), 0);
    QVERIFY(frame->OpenSessionFile(env->path("b.zvc")));
    frame->mnuYmodemSend->trigger();
    QVERIFY(frame->OpenSessionFile(env->path("c.zvc")));
    frame->mnuYmodemSend->trigger();
    QCOMPARE(prompts->fileDialogFolders, (QStringList{mine, theirs, QDir::homePath()}));
    QCOMPARE(prompts->fileDialogPresets, (QStringList{QString(), QString(), QString()}));
  }

  // The folder browser opens at "RECVPATH" when it is a folder, else at one
  // that exists.
  void folderBrowserOpensAtAnExistingFolder_data() {
    QTest::addColumn<QString>("stored");
    QTest::addColumn<bool>("kept");
    QTest::newRow("none") << QString() << false;
    QTest::newRow("gone") << "/qrl-no-such-folder/in" << false;
    QTest::newRow("existing") << "in" << true;
  }
  void folderBrowserOpensAtAnExistingFolder() {
    QFETCH(QString, stored);
    QFETCH(bool, kept);
    if (kept)
      stored = folder(stored);
    openSession("TYPE=COM\r\nCOMPORT=9\r\nRECVPATH=" + QFile::encodeName(stored) + "\r\n");
    frame->mnuYmodemRecv->trigger();
    QCOMPARE(prompts->folderDialogStarts.size(), 1);
    const QString start = prompts->folderDialogStarts.first();
    QVERIFY2(QFileInfo(start).isDir(), qPrintable(start));
    if (kept)
      QCOMPARE(start, stored);
  }

  // A file in the root folder remembers "/", not "//".
  void sendFromTheRootFolder() {
    TChildFrm *session = openSession("TYPE=COM\r\nCOMPORT=9\r\n");
    session->StartYmodemSend("/qrl-no-such-file");
    QTRY_COMPARE(prompts->messages.size(), 1);
    QCOMPARE(session->Configuration.value("SENDPATH"), QByteArray("/"));
    checkIdle(session);
  }

  // An announced length past what the bar can count ends at its top, not below 0.
  void hugeAnnouncedLengthIsClamped() {
    TChildFrm *session = openSerialSession();
    QVERIFY(session);
    session->StartYmodemReceive(folder("in"));
    QTRY_VERIFY(session->yModemProtocol->InProgress());
    const qint64 length = (qint64(1) << 31) * 1029 + 5000;
    QByteArray block0 = "big.bin";
    block0 += '\0' + QByteArray::number(length) + " 0";
    QByteArray frame0;
    block0.append(QByteArray(128 - block0.size(), '\0'));
    frame0 += '\x01';
    frame0 += '\0';
    frame0 += '\xff';
    frame0 += block0;
    const quint16 crc = ymodemCrc(block0.constData(), int(block0.size()));
    frame0 += char(crc >> 8);
    frame0 += char(crc & 0xFF);
    session->yModemProtocol->engine().receive(frame0);
    QCOMPARE(session->yModemProtocol->FileLength(), length);
    session->yModemProtocolProtocolStatus();
    QCOMPARE(session->ProgressBar->maximum(), INT_MAX);
    QCOMPARE(session->ProgressBar->value(), 0);
    session->CancelXfrBtnClick();
    checkIdle(session);
  }

  void progressBar_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("maximum");
    QTest::newRow("1028 bytes") << 1028 << 0;
    QTest::newRow("1029 bytes") << 1029 << 1;
    QTest::newRow("5000 bytes") << 5000 << 4;
  }
  void progressBar() {
    QFETCH(int, size);
    QFETCH(int, maximum);
    TChildFrm *session = openSerialSession();
    QVERIFY(session);
    writeFile(env->path("p.bin"), QByteArray(size, 'p'));
    session->StartYmodemSend(env->path("p.bin"));
    session->yModemProtocolProtocolStatus();
    QCOMPARE(session->ProgressBar->maximum(), maximum);
    QCOMPARE(session->ProgressBar->value(), 0);
    session->CancelXfrBtnClick();
    checkIdle(session);
  }

  void closingTheWindowCancelsTheTransfer() {
    TChildFrm *session = openSerialSession();
    QVERIFY(session);
    QSerialPort line(pty->b());
    QVERIFY(line.open(QIODevice::ReadWrite));
    session->StartYmodemReceive(folder("in"));
    QByteArray heard;
    QTRY_VERIFY_WITH_TIMEOUT((heard += line.readAll()).contains('C'), 5000);
    prompts->confirmAnswers = {true};
    frame->mnuCloseClick();
    QCOMPARE(prompts->confirmations,
             QStringList{"\"Receiving file\" is still running in s.zvc. Stop it and close?"});
    QTRY_COMPARE(frame->sessions().size(), 0);
    // The cancel sequence goes out before the goodbye byte and the close.
    QTRY_VERIFY_WITH_TIMEOUT((heard += line.readAll()).endsWith("\x18\x18\b\b\x1a"), 5000);
    QCOMPARE(pendingMessages(), 0);
    QCOMPARE(prompts->messages, QStringList{});
  }
};

QTEST_MAIN(TestSessionYmodem)
#include "tst_session_ymodem.moc"
