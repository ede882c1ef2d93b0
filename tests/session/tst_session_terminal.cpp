/*
 * Tests a session window over a real loopback link: a local TCP server plays the logger, and the
 * checks look at what reached the peer, the screen rows, the clipboard and the capture files.
 * Before every test run init sets up a new environment, prompts and server; connectSession then
 * opens the window and leaves the accepted socket in peer, through which send and readPeer carry
 * bytes both ways. Both ends live in one thread, so data moves on only while the event loop runs,
 * which is why the tests wait between sending and checking. Some checks drive CaptureFile
 * directly, without a session.
 */
#include "comms/port.h"
#include "dialogs/postedmessages.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "session/capturefile.h"
#include "session/childfrm.h"
#include "view/sound.h"
#include "view/terminalwidget.h"

#include "fakehost.h"
#include "scriptedprompts.h"
#include "sessions.h"
#include "testenv.h"

#include <QClipboard>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <memory>

using namespace qrl;

// The session's terminal over a loopback link: keys to the logger, bytes to
// the screen by display mode, copy, paste and capture.
class TestSessionTerminal : public QObject {
  Q_OBJECT
private slots:
  void init();
  void cleanup();
  void typedKeysReachTheLogger();
  void backspacePerMode_data();
  void backspacePerMode();
  void closedPortDropsKeysButReportsBackspaceAndPaste();
  void displayModeClearsButKeepsLastByte();
  void pasteSendsClipboardInOnePiece();
  void bellFloodRingsOncePerRepaint();
  void copySelectionRows();
  void captureCreatesThenAppends();
  void captureOnUnsavedSessionCancelled();
  void captureFollowsSaveAs();
  void captureFileThatCannotBeCreated();
  void captureSurvivesReconnect();
  void captureBufferedUntilFlushed_data();
  void captureBufferedUntilFlushed();
  void fullDiskStopsCaptureOnceAndTerminalGoesOn();

  void boxOpenWhilePeerFloodsAndCloses();
  void bytesBeforeTheTerminalIsSwitchedOnStayUnseen();

private:
  std::unique_ptr<TChildFrm> connectSession(const QString &file = {});
  QByteArray readPeer(int atLeast);
  void send(const QByteArray &bytes);

  std::unique_ptr<TestEnvironment> env;
  std::unique_ptr<FakeHost> host;
  std::unique_ptr<QTcpServer> server;
  // Not owned here. boxOpenWhilePeerFloodsAndCloses installs prompts of its own and works through
  // its own pointer instead.
  ScriptedPrompts *prompts = nullptr;
  // Belongs to server, which deletes its accepted sockets when it goes. Null means that no
  // connection came in, so tests check it before they send.
  QTcpSocket *peer = nullptr;
};

void TestSessionTerminal::init() {
  env = std::make_unique<TestEnvironment>();
  prompts = ScriptedPrompts::install();
  host = std::make_unique<FakeHost>();
  server = std::make_unique<QTcpServer>();
  // No port is named, so the system picks a free one; connectSession reads it back with
  // serverPort(). A failure here keeps the test function from running.
  QVERIFY(server->listen(QHostAddress::LocalHost));
  peer = nullptr;
}

void TestSessionTerminal::cleanup() {
  // Takes the accepted sockets with it, so peer must not be used from here until init sets it to
  // null again. The sessions are locals of the test functions and are already gone.
  server.reset();
  host.reset();
  env.reset();
}

// Without a file name the session gets its configuration from memory and counts as unsaved; with
// one, the configuration is written to that file first and loaded from it. The session is returned
// even if the connection or the terminal did not come up within the time limits, so the caller has
// to check peer.
std::unique_ptr<TChildFrm> TestSessionTerminal::connectSession(const QString &file) {
  const QByteArray text = tcpConfig(server->serverPort());
  std::unique_ptr<TChildFrm> session;
  if (file.isEmpty()) {
    Configuration config;
    config.setText(text);
    session = std::make_unique<TChildFrm>(nullptr, config);
  } else {
    QFile f(file);
    if (f.open(QIODevice::WriteOnly))
      f.write(text);
    // Closed before the session is built, so that the whole text is on disk when the session reads
    // it.
    f.close();
    session = std::make_unique<TChildFrm>(nullptr, file);
  }
  session->FormCreate();
  if (server->waitForNewConnection(3000))
    peer = server->nextPendingConnection();
  // The server can accept before the session has handled its own side of the connection. Running
  // the event loop here lets it finish and show its terminal, for 3 seconds at most.
  QDeadlineTimer deadline(3000);
  while (!session->terminalShown() && !deadline.hasExpired())
    QTest::qWait(5);
  return session;
}

// Gathers bytes until at least atLeast have come or 3 seconds have passed. The result can be
// shorter after a timeout, or longer if more arrived in the same read, so callers compare the
// whole content and not just the size.
QByteArray TestSessionTerminal::readPeer(int atLeast) {
  QByteArray got;
  QDeadlineTimer deadline(3000);
  while (peer && got.size() < atLeast && !deadline.hasExpired()) {
    QTest::qWait(5);
    got += peer->readAll();
  }
  return got;
}

// Needs a connected peer. The flush hands the bytes to the system at once, but the session sees
// them only when the event loop next runs.
void TestSessionTerminal::send(const QByteArray &bytes) {
  peer->write(bytes);
  peer->flush();
}

void TestSessionTerminal::typedKeysReachTheLogger() {
  auto session = connectSession();
  QVERIFY(peer);
  QTest::keyClicks(session->AdTerminal, "ab");
  QTest::keyClick(session->AdTerminal, Qt::Key_Return);
  QTest::keyClick(session->AdTerminal, Qt::Key_F1);
  QTest::keyClick(session->AdTerminal, Qt::Key_Left);
  QTest::keyClick(session->AdTerminal, Qt::Key_Right);
  // Seven bytes: two letters, one CR and two for each arrow key. F1 adds nothing.
  QCOMPARE(readPeer(7), QByteArray("ab\r[D[C"));
  // Not echoed locally: only what the logger sends shows.
  QCOMPARE(session->AdTerminal->screen().rowText(1).trimmed(), QByteArray());
  // Sending does not depend on the screen being active (a transfer runs).
  session->SetTerminalActive(false);
  QTest::keyClicks(session->AdTerminal, "z");
  QCOMPARE(readPeer(1), QByteArray("z"));
}

void TestSessionTerminal::backspacePerMode_data() {
  QTest::addColumn<int>("mode");
  QTest::addColumn<QByteArray>("row");
  QTest::newRow("text blanks the cell") << int(dmText) << QByteArray("AB ");
  QTest::newRow("hex only sends") << int(dmHex) << QByteArray("<41><42><43>");
}

// Sends ABC, then presses Backspace. In both modes the logger gets one \b; text mode also blanks
// the C on the screen, giving "AB ", while hex mode leaves <41><42><43> as it was.
void TestSessionTerminal::backspacePerMode() {
  QFETCH(int, mode);
  QFETCH(QByteArray, row);
  auto session = connectSession();
  QVERIFY(peer);
  session->SetDisplayMode(TDisplayMode(mode));
  send("ABC");
  QTRY_VERIFY(session->AdTerminal->screen().rowText(1).trimmed().size() >= 3);
  QTest::keyClick(session->AdTerminal, Qt::Key_Backspace);
  QCOMPARE(readPeer(1), QByteArray("\b"));
  QCOMPARE(session->AdTerminal->screen().rowText(1).left(row.size()), row);
}

void TestSessionTerminal::closedPortDropsKeysButReportsBackspaceAndPaste() {
  auto session = connectSession();
  QVERIFY(peer);
  session->Disconnect();
  QVERIFY(!session->portOpen());
  // Disconnecting may leave the terminal inactive; switched on here, the closed port is what the
  // keys meet.
  session->SetTerminalActive(true);
  QTest::keyClicks(session->AdTerminal, "x"); // quietly dropped
  QVERIFY_THROWS_EXCEPTION(UserError, QTest::keyClick(session->AdTerminal, Qt::Key_Backspace));
  QGuiApplication::clipboard()->setText("hello");
  QVERIFY_THROWS_EXCEPTION(UserError, session->EditPasteItemClick());
}

void TestSessionTerminal::displayModeClearsButKeepsLastByte() {
  auto session = connectSession();
  QVERIFY(peer);
  session->SetDisplayMode(dmHex);
  send("A\r");
  QTRY_VERIFY(session->AdTerminal->screen().rowText(1).startsWith("<41><0D>"));
  session->SetDisplayMode(dmText);
  QCOMPARE(session->AdTerminal->screen().rowText(1).trimmed(), QByteArray());
  QCOMPARE(session->AdTerminal->screen().cursorRow(), 1);
  // If the LF counted as a line end of its own, B would not be found in row 1.
  send("\nB"); // the LF pairs with the CR seen before the switch
  QTRY_COMPARE(session->AdTerminal->screen().rowText(1).left(2), QByteArray("B "));
  session->SetDisplayMode(dmMixed);
  // In mixed mode only the bytes that are not plain text turn into codes: A takes 1 column, <7F>
  // and <E9> take 4 each, and the space that was sent plus two blank cells make up the 12
  // compared.
  send("A\x7f\xe9 ");
  QTRY_COMPARE(session->AdTerminal->screen().rowText(1).left(12), QByteArray("A<7F><E9>   "));
}

void TestSessionTerminal::pasteSendsClipboardInOnePiece() {
  auto session = connectSession();
  QVERIFY(peer);
  QGuiApplication::clipboard()->setText("line1\r\nline2");
  session->EditPasteItemClick();
  QCOMPARE(readPeer(12), QByteArray("line1\r\nline2"));
  QCOMPARE(session->AdTerminal->screen().rowText(1).trimmed(), QByteArray());

  // What the code page cannot say goes out as '?', in the same one piece.
  QGuiApplication::clipboard()->setText(QString::fromUtf16(u"20\u20ac \u00e9\U0001F600!"));
  session->EditPasteItemClick();
  // The emoji is two UTF-16 units but gives a single '?', so eight units become seven bytes. The é
  // exists in the code page, as 82 hex.
  QCOMPARE(readPeer(7), QByteArray("20? \x82?!"));

  // More than the output buffer takes: an error, and nothing sent.
  QGuiApplication::clipboard()->setText(
      QString(TApdWinsockPort::kBufferBytes + 1, QLatin1Char('x')));
  QVERIFY_THROWS_EXCEPTION(UserError, session->EditPasteItemClick());
  // Gives any bytes sent by mistake time to arrive; without the wait the empty read would prove
  // nothing.
  QTest::qWait(50);
  QCOMPARE(peer->readAll(), QByteArray());
}

void TestSessionTerminal::bellFloodRingsOncePerRepaint() {
  auto session = connectSession();
  QVERIFY(peer);
  // The count runs on across tests, so only the difference is used.
  const int before = beepCount();
  send(QByteArray(500, '\a') + "end");
  QTRY_VERIFY(session->AdTerminal->screen().rowText(1).startsWith("end"));
  const int beeps = beepCount() - before;
  QVERIFY(beeps >= 1);
  // One per repaint: a repaint comes every 200 bytes or after a pause, so a few
  // reads give a few beeps, never one per BEL.
  QVERIFY2(beeps <= 10, qPrintable(QString::number(beeps)));
}

void TestSessionTerminal::copySelectionRows() {
  auto session = connectSession();
  QVERIFY(peer);
  send("first\r\nsecond\r\nthird");
  QTRY_VERIFY(session->AdTerminal->screen().rowText(3).startsWith("third"));
  // From row 1, column 3 to row 3, column 2, counted from 1 and both ends included. Rows are 160
  // columns wide and are copied with their trailing blanks: "rst" plus 155 spaces fills columns 3
  // to 160, "second" plus 154 fills a whole row, and "th" stops at column 2. The last row gets a
  // line end too.
  session->AdTerminal->screen().setSelection(1, 3, 3, 2);
  session->EditCopyItemClick();
  const QString expected =
      "rst" + QString(155, ' ') + "\r\n" + "second" + QString(154, ' ') + "\r\n" + "th\r\n";
  QCOMPARE(QGuiApplication::clipboard()->text(), expected);
}

void TestSessionTerminal::captureCreatesThenAppends() {
  const QString file = env->path("site.zvc");
  auto session = connectSession(file);
  QVERIFY(peer);
  QCOMPARE(session->CaptureFileName(), env->path("site.TXT"));
  session->StartCapture();
  // Mode 1 is a capture that created its file, 2 one that appends to an existing file, and 0 is
  // off.
  QCOMPARE(session->captureMode(), 1);
  session->SetDisplayMode(dmHex); // capture is raw, whatever the mode
  // The length is given because the data holds a NUL, at which a plain C string would end.
  send(QByteArray("one\r\n\x00\xff", 7));
  QTRY_COMPARE(session->AdTerminal->screen().rowText(1).left(4), QByteArray("<6F>"));
  session->SetTerminalActive(false);
  // Arrives while the terminal is inactive, so it must reach neither the screen nor the file. The
  // wait lets it come in before the terminal is switched on again.
  send("unseen");
  QTest::qWait(50);
  session->SetTerminalActive(true);
  session->StopCapture();
  QCOMPARE(session->captureMode(), 0);
  session->StartCapture();
  QCOMPARE(session->captureMode(), 2);
  send("two");
  QTest::qWait(50);
  session->StopCapture();
  QFile capture(env->path("site.TXT"));
  QVERIFY(capture.open(QIODevice::ReadOnly));
  // The 7 bytes of the first capture followed by the 3 of the second, without "unseen".
  QCOMPARE(capture.readAll(), QByteArray("one\r\n\x00\xfftwo", 10));
}

void TestSessionTerminal::captureOnUnsavedSessionCancelled() {
  auto session = connectSession();
  QVERIFY(peer);
  session->StartCapture();
  // No answer is scripted, so the file dialog counts as cancelled and the capture does not start.
  QCOMPARE(prompts->fileDialogs.size(), 1);
  QCOMPARE(session->captureMode(), 0);
}

void TestSessionTerminal::captureFollowsSaveAs() {
  auto session = connectSession();
  QVERIFY(peer);
  // Used up in order: the first answers the save that StartCapture asks for, the second
  // SaveConfigurationAs.
  prompts->fileAnswers = {env->path("a.zvc"), env->path("b.zvc")};
  session->StartCapture(); // saved first, then capturing into a.TXT
  QCOMPARE(session->captureMode(), 1);
  send("to-a");
  // The size is checked while the capture is still running, so received data has to reach the disk
  // without a stop. It also makes sure "to-a" is written before the file name changes.
  QTRY_VERIFY(QFileInfo(env->path("a.TXT")).size() == 4);
  session->SaveConfigurationAs();
  send("to-b");
  QTRY_VERIFY(QFileInfo(env->path("b.TXT")).size() == 4);
  session->StopCapture();
  QFile b(env->path("b.TXT"));
  QVERIFY(b.open(QIODevice::ReadOnly));
  QCOMPARE(b.readAll(), QByteArray("to-b"));
}

void TestSessionTerminal::captureFileThatCannotBeCreated() {
  auto session = connectSession(env->path("site.zvc"));
  QVERIFY(peer);
  // A folder in the way of the capture file.
  QVERIFY(QDir().mkpath(env->path("site.TXT/inside")));
  QFile::remove(env->path("site.TXT"));
  try {
    session->StartCapture();
    QFAIL("no error");
  } catch (const UserError &e) {
    QVERIFY(e.message().startsWith("Cannot"));
    QVERIFY(e.message().contains(env->path("site.TXT")));
  }
  QCOMPARE(session->captureMode(), 0);
  send("still shown");
  QTRY_VERIFY(session->AdTerminal->screen().rowText(1).startsWith("still shown"));
}

void TestSessionTerminal::captureSurvivesReconnect() {
  auto session = connectSession(env->path("site.zvc"));
  QVERIFY(peer);
  session->StartCapture();
  send("before");
  QTest::qWait(30);
  peer->disconnectFromHost();
  QTRY_VERIFY(!session->portOpen());
  QCOMPARE(session->captureMode(), 1);
  session->Connect();
  QVERIFY(server->waitForNewConnection(3000));
  // The first socket is closed for good; send has to use the one from the new connection.
  peer = server->nextPendingConnection();
  QTRY_VERIFY(session->terminalActive());
  send("after");
  // 6 bytes of "before" and 5 of "after": the reconnect neither restarts nor empties the file.
  QTRY_COMPARE(QFileInfo(env->path("site.TXT")).size(), qint64(11));
}

void TestSessionTerminal::captureBufferedUntilFlushed_data() {
  QTest::addColumn<QString>("end");
  QTest::newRow("flush") << "flush";
  QTest::newRow("stop") << "stop";
  QTest::newRow("destroyed") << "destroyed";
}

// Uses CaptureFile alone. A short write stays in memory, so the file has no bytes yet; flush, stop
// and destruction must each bring them to disk.
void TestSessionTerminal::captureBufferedUntilFlushed() {
  QFETCH(QString, end);
  const QString path = env->path("buffered.TXT");
  QFile::remove(path);
  auto capture = std::make_unique<CaptureFile>();
  capture->setFileName(path);
  capture->start();
  capture->write("received");
  QCOMPARE(QFileInfo(path).size(), qint64(0));
  if (end == "flush")
    capture->flush();
  else if (end == "stop")
    capture->stop();
  else
    capture.reset();
  QFile file(path);
  QVERIFY(file.open(QIODevice::ReadOnly));
  QCOMPARE(file.readAll(), QByteArray("received"));
}

void TestSessionTerminal::fullDiskStopsCaptureOnceAndTerminalGoesOn() {
  CaptureFile capture;
  QStringList reported;
  capture.setErrorHandler([&](const QString &message) { reported << message; });
  capture.setFileName("/dev/full"); // every write fails as on a full disk
  capture.start();
  capture.write("data");
  capture.write("more");
  // The small writes may sit in the buffer until now, so the failure can show up as late as this
  // flush. It turns the capture off, and the later write and flush are ignored without a second
  // report.
  capture.flush();
  capture.write("again");
  capture.flush();
  QCOMPARE(reported.size(), 1);
  QVERIFY(reported.first().contains("/dev/full"));
  QCOMPARE(capture.mode(), CaptureFile::Off);

  // In a session: the error box comes once, after the delivery, and the
  // screen keeps showing what arrives.
  auto session = connectSession(env->path("site.zvc"));
  QVERIFY(peer);
  session->StartCapture();
  // The first StartCapture created this file. It is replaced by a link to /dev/full, and stopping
  // and starting again makes the capture open the link by name.
  QVERIFY(QFile::remove(env->path("site.TXT")));
  QVERIFY(QFile::link("/dev/full", env->path("site.TXT")));
  session->StopCapture();
  session->StartCapture();
  send("lost to the disk");
  QTRY_COMPARE(prompts->errors.size(), 1);
  send(" but shown");
  QTRY_VERIFY(session->AdTerminal->screen().rowText(1).startsWith("lost to the disk but shown"));
  QCOMPARE(prompts->errors.size(), 1);
  QCOMPARE(session->captureMode(), 0);
}

// A box that behaves like a real modal one: a nested event loop runs while it
// is open, here until the link has gone (bounded).
class ModalBoxPrompts : public ScriptedPrompts {
public:
  // Asked every 5 ms while the box is open. Left empty, only the time limit closes the box.
  std::function<bool()> closeWhen;
  // Tells a box closed by closeWhen from one that ran into the time limit.
  bool closedByCondition = false;
  void message(const QString &text) override {
    messages << text;
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
      if (closeWhen && closeWhen()) {
        closedByCondition = true;
        loop.quit();
      }
    });
    poll.start(5);
    // With the loop as its context, the timeout is dropped if the loop has already gone.
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
  }
};

void TestSessionTerminal::boxOpenWhilePeerFloodsAndCloses() {
  auto owned = std::make_unique<ModalBoxPrompts>();
  // Kept because ownership passes to installPrompts, which leaves owned empty.
  ModalBoxPrompts *boxes = owned.get();
  installPrompts(std::move(owned));
  auto session = connectSession(env->path("flood.zvc"));
  QVERIFY(peer);
  session->StartCapture();
  // A trigger handler raises a box, as the transfer and camera handlers do.
  const quint16 box = session->ApdComPort->AddDataTrigger("BOX", false);
  connect(session->ApdComPort, &TApdWinsockPort::OnTrigger, this, [&](TriggerKind, quint16 h) {
    if (h == box)
      postMessage(session.get(), QStringLiteral("Transfer failed"));
  });
  boxes->closeWhen = [&] { return session->StatusLab->text().endsWith(" [NOT CONNECTED]"); };

  // The trigger text comes first, so the box opens with nearly all the data still to come. Each
  // line is 21 bytes, so the loop stops after 49932 lines at 1048577 bytes, just over 1 MiB; the
  // end mark makes it 1048584.
  QByteArray sent = "BOX\r\n";
  for (int line = 0; sent.size() < (1 << 20); ++line)
    sent += QByteArray::number(line).rightJustified(8, '0') + " 0123456789\r\n";
  sent += "THE END";
  peer->write(sent);
  // The socket closes only after its pending data has been written, so the flood is sent whole
  // although the close is asked for at once.
  peer->disconnectFromHost();

  QTRY_COMPARE_WITH_TIMEOUT(boxes->messages, QStringList{"Transfer failed"}, 60000);
  QTRY_COMPARE_WITH_TIMEOUT(pendingMessages(), 0, 60000);
  QVERIFY(boxes->closedByCondition); // the disconnect arrived while the box was open
  // The end mark has no line break after it, so the cursor is still in its row.
  QCOMPARE(session->AdTerminal->screen().rowText(session->AdTerminal->screen().cursorRow()).left(7),
           QByteArray("THE END"));
  session->StopCapture();
  QFile capture(env->path("flood.TXT"));
  QVERIFY(capture.open(QIODevice::ReadOnly));
  // Every byte must be in the file in order, including those that arrived while the box was open.
  QVERIFY(capture.readAll() == sent);
}

// A handler that switches the terminal on (a NAK during a transfer) shows and
// captures only what came after its trigger.
void TestSessionTerminal::bytesBeforeTheTerminalIsSwitchedOnStayUnseen() {
  auto session = connectSession(env->path("nak.zvc"));
  QVERIFY(peer);
  session->StartCapture();
  session->SetTerminalActive(false);
  const quint16 nak = session->ApdComPort->AddDataTrigger("\x15", false);
  connect(session->ApdComPort, &TApdWinsockPort::OnTrigger, this, [&](TriggerKind, quint16 h) {
    if (h == nak)
      session->SetTerminalActive(true);
  });
  // Sent in one piece, so both halves can arrive in the same delivery; the switch then has to take
  // effect in the middle of it. The trigger byte itself is not captured either.
  send("hidden\x15shown");
  QTRY_VERIFY(session->AdTerminal->screen().rowText(1).contains("shown"));
  QVERIFY(!session->AdTerminal->screen().rowText(1).contains("hidden"));
  session->StopCapture();
  QFile capture(env->path("nak.TXT"));
  QVERIFY(capture.open(QIODevice::ReadOnly));
  QCOMPARE(capture.readAll(), QByteArray("shown"));
}

int main(int argc, char **argv) {
  // Widgets and the clipboard need the application object first. It is declared before the test,
  // so it also outlives it.
  QApplication app(argc, argv);
  TestSessionTerminal test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_session_terminal.moc"
