/*
 * Plays the server's side of a TCP session byte by byte, which allows what a real relay seldom
 * does: texts cut in two, serial numbers of a megabyte, a peer that stops reading or leaves in the
 * middle of a command. Most tests call connectTo(), which returns a session and sets peer to the
 * accepted socket; they then write to peer and watch the session, or read what it sent with
 * readPeer(). Tests of failed connections close the server first and build the session themselves.
 * Where nothing is supposed to happen, a short wait gives it time to happen before the check.
 */
#include "comms/port.h"
#include "logger/loggerstate.h"
#include "logger/relaylink.h"
#include "session/childfrm.h"
#include "session/elidedlabel.h"
#include "session/statusline.h"
#include "view/sound.h"
#include "view/terminalwidget.h"

#include "fakehost.h"
#include "scriptedprompts.h"
#include "sessions.h"
#include "testenv.h"

#include <QFile>
#include <QLabel>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <memory>

using namespace qrl;

// Socket and relay sessions against a loopback server the test plays.
class TestSessionSocket : public QObject {
  Q_OBJECT
private slots:
  void init();
  void cleanup();
  void linkCommand_data();
  void linkCommand();
  void linkEstablishedAndSerialNumber();
  void linkConfirmedBeforeSerialNumber();
  void emptySerialNumberKeepsWaiting();
  void directSessionSendsNothingButLinks();
  void refusedConnection_data();
  void refusedConnection();
  void peerMarkupShownAsText();
  void hugeSerialNumberShownShort();
  void narrowWindowKeepsErrorReadable();
  void relayFloodAndClose();
  void destroyWhileConnectedSendsSub();
  void disconnectClosesWhenSubCannotBeQueued();
  void versionTexts_data();
  void versionTexts();

private:
  std::unique_ptr<TChildFrm> connectTo(const QByteArray &extra, const QByteArray &password = {});
  QByteArray readPeer(int atLeast);

  std::unique_ptr<TestEnvironment> env;
  std::unique_ptr<FakeHost> host;
  std::unique_ptr<QTcpServer> server;
  // Owned by the server, which deletes it when it is destroyed. It is null when no connection
  // came, so tests check it before use.
  QTcpSocket *peer = nullptr;
};

// The server is given no port number, so the system picks a free one and the tests ask
// serverPort() for it.
void TestSessionSocket::init() {
  env = std::make_unique<TestEnvironment>();
  ScriptedPrompts::install();
  // A dialog that opens unexpectedly is cancelled instead of blocking the test.
  setModalRunner([](QDialog &) { return int(mrCancel); });
  host = std::make_unique<FakeHost>();
  server = std::make_unique<QTcpServer>();
  QVERIFY(server->listen(QHostAddress::LocalHost));
  // The server that owned the last test's socket is gone, so the old pointer must not be used
  // again.
  peer = nullptr;
}

void TestSessionSocket::cleanup() {
  server.reset();
  host.reset();
  setModalRunner({});
  env.reset();
}

// Connects a session to the test's server and waits up to 3 seconds for its status to show it. The
// function does not report a failure itself: without a connection peer stays null, and a status
// that never comes shows up in the caller's checks. The extra lines go after the address, each
// ended by CR LF.
std::unique_ptr<TChildFrm> TestSessionSocket::connectTo(const QByteArray &extra,
                                                        const QByteArray &password) {
  Configuration config;
  config.setText("TYPE=TCP\r\nSERVER= 127.0.0.1 \r\nTCPPORT=" +
                 QByteArray::number(server->serverPort()) + "\r\n" + extra);
  // Set as a value and not as a line of the text, since a password with a line break in it would
  // be split into two lines there.
  if (!password.isEmpty())
    config.setValue("PSW", password);
  auto session = std::make_unique<TChildFrm>(nullptr, config);
  session->FormCreate();
  // This blocks without the event loop, so only the system's side of the connection is made here.
  // The session learns of it in the loop below.
  if (server->waitForNewConnection(3000))
    peer = server->nextPendingConnection();
  QDeadlineTimer deadline(3000);
  // The blank and the bracket matter: " [NOT CONNECTED]" ends in "CONNECTED]" too, but not in "
  // [CONNECTED]".
  while (peer && !session->StatusLab->text().endsWith(" [CONNECTED]") && !deadline.hasExpired())
    QTest::qWait(5);
  return session;
}

// Without a peer this returns an empty array at once instead of waiting for the deadline.
QByteArray TestSessionSocket::readPeer(int atLeast) {
  QByteArray got;
  QDeadlineTimer deadline(3000);
  while (peer && got.size() < atLeast && !deadline.hasExpired()) {
    if (peer->bytesAvailable() == 0)
      QTest::qWait(10);
    got += peer->readAll();
  }
  return got;
}

// The part of SN after the colon becomes CMD. With no colon CMD is 2, and with a colon but no
// number after it CMD is 0.
void TestSessionSocket::linkCommand_data() {
  QTest::addColumn<QByteArray>("extra");
  QTest::addColumn<QByteArray>("password");
  QTest::addColumn<QByteArray>("expected");
  QTest::newRow("plain") << QByteArray("SN=A1234\r\nUSR=op\r\n") << QByteArray()
                         << QByteArray(
                                "MODULE=QRL-250&INT=3600&SN=A1234&CMD=2&USR=\"op\"&PSW=\"\"\r");
  QTest::newRow("command number")
      << QByteArray("SN=A1234:7\r\nUSR=op\r\n") << QByteArray("pw")
      << QByteArray("MODULE=QRL-250&INT=3600&SN=A1234&CMD=7&USR=\"op\"&PSW=\"pw\"\r");
  QTest::newRow("not a number")
      << QByteArray("SN=A1234:x\r\n") << QByteArray()
      << QByteArray("MODULE=QRL-250&INT=3600&SN=A1234&CMD=0&USR=\"\"&PSW=\"\"\r");
  QTest::newRow("empty number")
      << QByteArray("SN=12345:\r\n") << QByteArray()
      << QByteArray("MODULE=QRL-250&INT=3600&SN=12345&CMD=0&USR=\"\"&PSW=\"\"\r");
  // Blanks are skipped, the sign is taken and reading stops at the first other character, so "
  // -12abc" gives -12.
  QTest::newRow("leading blanks and sign")
      << QByteArray("SN=9: -12abc\r\n") << QByteArray()
      << QByteArray("MODULE=QRL-250&INT=3600&SN=9&CMD=-12&USR=\"\"&PSW=\"\"\r");
  // Quotes and ampersands are not escaped, so the command carries them just as they were
  // configured.
  QTest::newRow("values sent unchanged")
      << QByteArray("SN=a&b\"c\r\nUSR=u&\"x\r\n") << QByteArray("p&\"w")
      << QByteArray("MODULE=QRL-250&INT=3600&SN=a&b\"c&CMD=2&USR=\"u&\"x\"&PSW=\"p&\"w\"\r");
  // The length is given because of the zero byte inside. Of the 6 bytes p, CR, LF, w, NUL, x the
  // three control bytes are dropped, which leaves "pwx" and keeps the command's own CR the only
  // one.
  QTest::newRow("line break in the password cannot end the command")
      << QByteArray("SN=A1\r\nUSR=op\r\n") << QByteArray("p\r\nw\0x", 6)
      << QByteArray("MODULE=QRL-250&INT=3600&SN=A1&CMD=2&USR=\"op\"&PSW=\"pwx\"\r");
}

void TestSessionSocket::linkCommand() {
  QFETCH(QByteArray, extra);
  QFETCH(QByteArray, password);
  QFETCH(QByteArray, expected);
  auto session = connectTo(extra, password);
  QVERIFY(peer);
  QCOMPARE(readPeer(expected.size()), expected);
  // readPeer() stops once the expected number of bytes is there, so anything sent after the
  // command would only show up now.
  QTest::qWait(30);
  QCOMPARE(peer->readAll(), QByteArray()); // and nothing else
  const QByteArray sn = session->Configuration.value("SN");
  QCOMPARE(session->StatusLab->text(), QStringLiteral("127.0.0.1:%1, link to :%2 [CONNECTED]")
                                           .arg(server->serverPort())
                                           .arg(QString::fromLatin1(sn)));
  // The password was taken out of the list at connect.
  QVERIFY(session->Configuration.value("PSW").isEmpty());
  // The session keeps the password for itself, as singleLine() leaves it.
  QCOMPARE(session->SessionPassword, singleLine(password));
}

// Both texts are found in small letters as well, and "link_established" arrives in two writes.
// Only the first serial number and the first link report of a connection count.
void TestSessionSocket::linkEstablishedAndSerialNumber() {
  auto session = connectTo("SN=4711\r\n");
  QVERIFY(peer);
  readPeer(10);
  // The count runs on from test to test, so only the difference is compared.
  const int beeps = beepCount();
  peer->write("hello\r\nsn=4711\r\nlink_");
  peer->flush();
  QTRY_COMPARE(session->LoggerSN, QByteArray("4711"));
  // Half of the text must not count as a link.
  QVERIFY(!session->LinkEstablished);
  peer->write("established\r\nSN=9999\r\n");
  QTRY_VERIFY(session->LinkEstablished);
  QVERIFY(session->RunningMode);
  QCOMPARE(beepCount(), beeps + 1);
  QCOMPARE(session->StatusLab->text(),
           QStringLiteral("127.0.0.1:%1, link to :4711 [LINK ESTABLISHED to SN: 4711]")
               .arg(server->serverPort()));
  QTest::qWait(50);
  QCOMPARE(session->LoggerSN, QByteArray("4711")); // the second one is ignored
  // It fires once per connection.
  peer->write("LINK_ESTABLISHED\r\n");
  QTest::qWait(50);
  QCOMPARE(beepCount(), beeps + 1);
  QCOMPARE(session->LinkTrigger, quint16(0));
}

// The status is composed when the link is reported and not again when the number follows, so it
// keeps an empty number although LoggerSN has been filled.
void TestSessionSocket::linkConfirmedBeforeSerialNumber() {
  auto session = connectTo("SN=4711\r\n");
  QVERIFY(peer);
  peer->write("LINK_ESTABLISHED\r\nSN=4711\r\n");
  QTRY_COMPARE(session->LoggerSN, QByteArray("4711"));
  QVERIFY(session->LinkEstablished);
  QVERIFY(session->StatusLab->text().endsWith(" [LINK ESTABLISHED to SN: ]"));
}

// An empty number does not use up the one reading a connection gets: the next packet is still
// taken.
void TestSessionSocket::emptySerialNumberKeepsWaiting() {
  auto session = connectTo("");
  QVERIFY(peer);
  peer->write("SN=\r");
  QTest::qWait(50);
  QVERIFY(session->LoggerSN.isEmpty());
  peer->write("SN=A7\r");
  QTRY_COMPARE(session->LoggerSN, QByteArray("A7"));
}

// Without SN there is no link command and no "link to" in the status, yet the session still
// listens for a link. The text counts as soon as its last letter is in, with no line end after it.
void TestSessionSocket::directSessionSendsNothingButLinks() {
  auto session = connectTo("");
  QVERIFY(peer);
  QCOMPARE(session->StatusLab->text(),
           QStringLiteral("127.0.0.1:%1 [CONNECTED]").arg(server->serverPort()));
  QTest::qWait(50);
  QCOMPARE(peer->readAll(), QByteArray());
  peer->write("LINK_ESTABLISHED");
  QTRY_VERIFY(session->LinkEstablished);
}

// A connection that cannot come up, however it fails, leaves a session with no
// link: the socket's error handling runs, the terminal is off, Connect is offered.
void TestSessionSocket::refusedConnection_data() {
  QTest::addColumn<QByteArray>("address");
  QTest::addColumn<QString>("error");
  QTest::newRow("refused") << QByteArray("127.0.0.1") << "Failed to connect to TCP-server";
  QTest::newRow("no address") << QByteArray() << "The TCP address is empty";
  // Names under .invalid are reserved and never resolve, so this row fails in the lookup and not
  // in the connection.
  QTest::newRow("unknown host") << QByteArray("no-such-host.invalid")
                                << "no-such-host.invalid: host not found";
}

void TestSessionSocket::refusedConnection() {
  QFETCH(QByteArray, address);
  QFETCH(QString, error);
  // Read before close(), after which the server no longer has a port. Nothing listens on that
  // number from then on, so a connection to it is refused.
  const quint16 closedPort = server->serverPort();
  server->close();
  TChildFrm session(nullptr, configFromText("TYPE=TCP\r\nSERVER=" + address + "\r\nTCPPORT=" +
                                            QByteArray::number(closedPort) + "\r\n"));
  session.FormCreate();
  QTRY_COMPARE(session.ErrorLab->text(), error);
  QCOMPARE(
      session.StatusLab->text(),
      QStringLiteral("%1:%2 [NOT CONNECTED]").arg(QString::fromLatin1(address)).arg(closedPort));
  // Waited for, because the port may close only after the error has been shown.
  QTRY_VERIFY(!session.portOpen()); // Connect is offered again
  QVERIFY(!session.terminalActive());
}

void TestSessionSocket::peerMarkupShownAsText() {
  auto session = connectTo("SN=4711\r\n");
  QVERIFY(peer);
  peer->write("SN=<b>x</b><img src=\"/etc/passwd\">\rLINK_ESTABLISHED\r\n");
  QTRY_VERIFY(session->LinkEstablished);
  QVERIFY(session->StatusLab->text().endsWith(
      "[LINK ESTABLISHED to SN: <b>x</b><img src=\"/etc/passwd\">]"));
  // A QLabel left to guess the format would take such a text for rich text, hide the tags and try
  // to load the image.
  for (auto *label : {session->StatusLab, session->ErrorLab, session->ProgressTitle})
    QCOMPARE(label->textFormat(), Qt::PlainText);
}

void TestSessionSocket::hugeSerialNumberShownShort() {
  auto session = connectTo("SN=4711\r\n");
  QVERIFY(peer);
  // As long as a packet may grow.
  const QByteArray huge((1 << 20) - 8, 'A');
  // With "SN=" and the CR the packet has 1048572 bytes, just under 1 MiB (1048576).
  peer->write("SN=" + huge + "\rLINK_ESTABLISHED\r\n");
  QTRY_VERIFY_WITH_TIMEOUT(session->LinkEstablished, 10000);
  QCOMPARE(session->LoggerSN, huge); // kept as received
  session->resize(600, 400);
  session->show();
  // The cast gives access to the text as drawn; text() would return the full one.
  auto *status = qobject_cast<ElidedLabel *>(session->StatusLab);
  QVERIFY(status);
  // Shown cut to the line, and measured on a bounded piece however long the text.
  QVERIFY(status->shownText().endsWith(QChar(0x2026)));
  QVERIFY(status->shownText().size() < 200);
  QVERIFY(status->sizeHint().width() < 20 * ElidedLabel::kLongestShownChars);
  // Grabbing paints the whole window, so drawing has to cope with the long text as well.
  QVERIFY(!session->grab().isNull());
}

// Sixty digits of SN make the status far too long for a window 420 pixels wide, so it has to give
// way to the error.
void TestSessionSocket::narrowWindowKeepsErrorReadable() {
  const quint16 closedPort = server->serverPort();
  server->close();
  TChildFrm session(nullptr,
                    configFromText(tcpConfig(closedPort) + "SN=" + QByteArray(60, '7') + "\r\n"));
  session.FormCreate();
  QTRY_COMPARE(session.ErrorLab->text(), QStringLiteral("Failed to connect to TCP-server"));
  session.resize(420, 300);
  session.show();
  // The labels get their final places only when the window is laid out and shown, so their
  // geometry is read after this.
  QVERIFY(QTest::qWaitForWindowExposed(&session));
  const QRect status = session.StatusLab->geometry();
  const QRect error = session.ErrorLab->geometry();
  QVERIFY(!status.intersects(error));
  QVERIFY(session.StatusPanel->rect().contains(error));
  // The whole error is readable; the status is cut in its address, but shows
  // its beginning and the whole link state.
  auto *errorLab = qobject_cast<ElidedLabel *>(session.ErrorLab);
  auto *statusLab = qobject_cast<ElidedLabel *>(session.StatusLab);
  QCOMPARE(errorLab->shownText(), errorLab->text());
  QVERIFY(statusLab->shownText().startsWith("127.0"));
  // The cut lies right before the link state, which stays whole at the end.
  QVERIFY(statusLab->shownText().endsWith(QString(QChar(0x2026)) + " [NOT CONNECTED]"));
  // The two do not fit side by side: the error has a row of its own.
  QVERIFY(error.top() >= status.bottom());
  // What was cut can still be read in the tool tip.
  QCOMPARE(statusLab->toolTipText(), statusLab->text());
}

void TestSessionSocket::relayFloodAndClose() {
  auto session = connectTo("SN=4711\r\n");
  QVERIFY(peer);
  QByteArray noise(1 << 20, '\0');
  // The bytes run through 0 to 250 in steps of 138: 0, 138, 25 and so on. An 'S' (83) is thus
  // followed by 221 and never by 'N', so the noise holds no serial number of its own. The product
  // reaches about 8.3 billion, too large for an int, hence the qint64.
  for (int i = 0; i < noise.size(); ++i)
    noise[i] = char((qint64(i) * 7919) % 251);
  for (int i = 0; i < 8; ++i)
    peer->write(noise);
  peer->write("SN=12");       // no CR: the packet stays open...
  // The socket closes only after the 8 MiB still queued have been written, so the session has to
  // take in all the noise before it sees the end.
  peer->disconnectFromHost(); // ...until the relay goes away mid-command
  QTRY_VERIFY_WITH_TIMEOUT(session->StatusLab->text().endsWith(" [NOT CONNECTED]"), 10000);
  QVERIFY(!session->LinkEstablished);
  // The "12" that had already arrived is not taken for a serial number.
  QVERIFY(session->LoggerSN.isEmpty());
  QVERIFY(!session->terminalActive());
  // And the session connects again.
  server->close();
  QVERIFY(server->listen(QHostAddress::LocalHost));
  // Listening again gives the server another free port, so the session has to be told the new one.
  session->Configuration.setValue("TCPPORT", QByteArray::number(server->serverPort()));
  session->Connect();
  QVERIFY(server->waitForNewConnection(3000));
  QTRY_VERIFY(session->StatusLab->text().endsWith(" [CONNECTED]"));
}

// The SUB has to leave during destruction: once reset() returns there is no session left to send
// it.
void TestSessionSocket::destroyWhileConnectedSendsSub() {
  auto session = connectTo("");
  QVERIFY(peer);
  session.reset();
  QCOMPARE(readPeer(1), QByteArray("\x1a"));
}

// Disconnect() normally sends a SUB first. Here its buffer has no room for one, and it must close
// the port all the same instead of waiting for space.
void TestSessionSocket::disconnectClosesWhenSubCannotBeQueued() {
  auto session = connectTo("");
  QVERIFY(peer);
  // Qt then leaves the data in the system's buffers. Once these are full, the session's own buffer
  // stops draining.
  peer->setReadBufferSize(1); // a logger that stops reading
  const QByteArray block(4096, 'x');
  QDeadlineTimer deadline(20000);
  // The wait in each round lets the port pass data on, so the loop ends only when the buffer is
  // still full after a wait, or at the deadline.
  while (session->ApdComPort->GetOutBuffFree() > 0 && !deadline.hasExpired()) {
    // No more than fits is put in: with 100 bytes free the block is cut to 100.
    const int room = std::min<int>(session->ApdComPort->GetOutBuffFree(), block.size());
    session->ApdComPort->PutBlock(block.constData(), room);
    QTest::qWait(1);
  }
  // Tells a full buffer from a loop that merely ran out of time.
  QCOMPARE(session->ApdComPort->GetOutBuffFree(), 0);
  session->Disconnect();
  QVERIFY(!session->portOpen());
  QVERIFY(session->StatusLab->text().endsWith(" [NOT CONNECTED]"));
}

// Blanks and control characters in front are skipped, then the longest piece that reads as a
// number counts; without one the version is 0. It is a plain number, so "1.10" becomes 1.1 and
// lies below 1.9.
void TestSessionSocket::versionTexts_data() {
  QTest::addColumn<QByteArray>("data");
  QTest::addColumn<double>("version");
  QTest::newRow("1.9") << QByteArray(" 1.9 ") << 1.9;
  QTest::newRow("V2.0") << QByteArray(" V2.0 ") << 0.0;
  QTest::newRow("1.10") << QByteArray(" 1.10 ") << 1.1;
  QTest::newRow("2.0a") << QByteArray("2.0a") << 2.0;
  QTest::newRow("empty") << QByteArray("") << 0.0;
  QTest::newRow("controls") << QByteArray("\t\r\n1.85\x01") << 1.85;
  QTest::newRow("exponent") << QByteArray("1e1x") << 10.0;
  QTest::newRow("bare e") << QByteArray("2e") << 2.0;
  QTest::newRow("sign") << QByteArray("-1.5") << -1.5;
  QTest::newRow("dot only") << QByteArray(".") << 0.0;
}

void TestSessionSocket::versionTexts() {
  QFETCH(QByteArray, data);
  QFETCH(double, version);
  QCOMPARE(parseLoggerVersion(data), version);
  // The same over a link, split into single bytes.
  auto session = connectTo("");
  QVERIFY(peer);
  // No row expects -1, so the rows that expect 0 cannot pass before the text has arrived.
  session->LoggerVersion = -1;
  for (char c : "Logger Version" + data + "Build 7\r\n") {
    peer->write(&c, 1);
    // Hands each byte over at once instead of letting the text gather in the socket's buffer.
    peer->flush();
  }
  QTRY_COMPARE(session->LoggerVersion, version);
}

int main(int argc, char **argv) {
  // Numbers are read the same in any locale.
  qputenv("LC_ALL", "de_DE.UTF-8");
  // The environment variable is set before this because Qt takes up the system locale when the
  // application object is made.
  QApplication app(argc, argv);
  // German writes a decimal comma, so code that read "1.9" by the locale would not get 1.9 and the
  // version tests would fail.
  QLocale::setDefault(QLocale(QLocale::German));
  TestSessionSocket test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_session_socket.moc"
