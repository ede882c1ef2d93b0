#include "comms/port.h"
#include "comtable.h"
#include "lrzszpeer.h"
#include "platform/ticks.h"
#include "ptypair.h"
#include "testfiles.h"
#include "ymodem/protocol.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QSerialPort>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace qrl;
using qrl::test::PtyPair;

namespace {
constexpr int kTransferMs = 120000;
constexpr int kSizes[] = {0, 1, 127, 128, 1023, 1024, 1025, 1024 * 1024 + 3};
} // namespace

// The YMODEM component on the program's own port (COM1, one end of a socat
// pseudo-terminal pair) against lrzsz's sb and rb on the other end.
class TestYmodemLrzsz : public QObject {
  Q_OBJECT
  QTemporaryDir m_home;
  std::unique_ptr<PtyPair> m_pty;
  std::unique_ptr<TApdWinsockPort> m_port;
  std::unique_ptr<TApdProtocol> m_protocol;
  std::unique_ptr<LrzszPeer> m_peer;
  QString m_ours, m_theirs;

  void freshFolder(QString &member, const QString &name) {
    member = m_home.filePath(name);
    QDir(member).removeRecursively();
    QDir().mkpath(member);
  }
  void peer(const QString &program, const QStringList &arguments,
            const QStringList &lineShape = {}) {
    m_peer = std::make_unique<LrzszPeer>();
    m_peer->start(program, arguments, m_pty->b(), m_theirs, lineShape);
  }
  // The test plays a receiver on the far end (`line`): it asks for a file of
  // 5000 bytes, takes block 0 and is in the middle of block 1 when it returns.
  bool sendToPlayedReceiver(QSerialPort &line, QByteArray &heard) {
    auto hear = [&](qsizetype count) {
      QDeadlineTimer deadline(10000);
      while (heard.size() < count && !deadline.hasExpired()) {
        QTest::qWait(5);
        heard += line.readAll();
      }
      return heard.size() >= count;
    };
    const QString source = QDir(m_ours).filePath(QStringLiteral("c.bin"));
    if (!line.open(QIODevice::ReadWrite) || !writeFile(source, randomBytes(5000, 12)))
      return false;
    m_protocol->FileMask = source;
    m_protocol->StartTransmit();
    line.write("C");
    if (!hear(133))
      return false;
    line.write("\x06"
               "C");
    const bool blockCame = hear(133 + 1029);
    heard.clear();
    return blockCame;
  }
  // Runs until our side finished and the peer exited; our end reason.
  int finish(QSignalSpy &spy) {
    if (spy.isEmpty() && !spy.wait(kTransferMs))
      return 1;
    QDeadlineTimer deadline(30000);
    while (m_peer->running() && !deadline.hasExpired())
      QTest::qWait(10);
    return m_peer->running() ? 2 : spy.first().first().toInt();
  }

private slots:
  void initTestCase() {
    QVERIFY(m_home.isValid());
    qputenv("XDG_CONFIG_HOME", m_home.path().toLocal8Bit());
    // Waits scaled down, with room left for a loaded machine.
    setTickLength(std::chrono::milliseconds{20});
  }

  void init() {
    m_pty = std::make_unique<PtyPair>(m_home.path());
    QVERIFY(m_pty->start());
    QVERIFY(mapComPort(1, m_pty->a()));
    m_port = std::make_unique<TApdWinsockPort>();
    m_port->Baud = 115200;
    m_port->Open(true);
    m_protocol = std::make_unique<TApdProtocol>(m_port.get());
    freshFolder(m_ours, QStringLiteral("ours"));
    freshFolder(m_theirs, QStringLiteral("theirs"));
  }

  void cleanup() {
    m_peer.reset();
    m_protocol.reset();
    m_port.reset();
    m_pty.reset();
  }

  void sendToRb_data() {
    QTest::addColumn<int>("size");
    for (int size : kSizes)
      QTest::addRow("%d bytes", size) << size;
  }
  void sendToRb() {
    QFETCH(int, size);
    const QByteArray content = randomBytes(size, quint32(size) + 1);
    const QString source = QDir(m_ours).filePath(QStringLiteral("Sent.Bin"));
    QVERIFY(writeFile(source, content));
    peer(QStringLiteral("rb"), {QStringLiteral("-b")});
    QSignalSpy finished(m_protocol.get(), &TApdProtocol::OnProtocolFinish);
    m_protocol->FileMask = source;
    m_protocol->StartTransmit();
    QCOMPARE(finish(finished), int(ecOK));
    QCOMPARE(m_peer->exitCode(), 0);
    // Announced in lower case, without its folder.
    QCOMPARE(readFile(QDir(m_theirs).filePath(QStringLiteral("sent.bin"))), content);
  }

  void receiveFromSb_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("longBlocks");
    for (int size : kSizes) {
      QTest::addRow("%d bytes, sb -k", size) << size << true;
      QTest::addRow("%d bytes, sb (128-byte blocks)", size) << size << false;
    }
  }
  void receiveFromSb() {
    QFETCH(int, size);
    QFETCH(bool, longBlocks);
    const QByteArray content = randomBytes(size, quint32(size) + 2);
    QVERIFY(writeFile(QDir(m_theirs).filePath(QStringLiteral("Data.Log")), content));
    QSignalSpy finished(m_protocol.get(), &TApdProtocol::OnProtocolFinish);
    m_protocol->DestinationDirectory = m_ours;
    m_protocol->StartReceive();
    peer(QStringLiteral("sb"), longBlocks
                                   ? QStringList{QStringLiteral("-k"), QStringLiteral("Data.Log")}
                                   : QStringList{QStringLiteral("Data.Log")});
    QCOMPARE(finish(finished), int(ecOK));
    QCOMPARE(m_peer->exitCode(), 0);
    QCOMPARE(QDir(m_ours).entryList(QDir::Files), QStringList{QStringLiteral("DATA.LOG")});
    QCOMPARE(readFile(QDir(m_ours).filePath(QStringLiteral("DATA.LOG"))), content);
  }

  void batchFromSbOverwrites() {
    const QStringList names = {QStringLiteral("First.TXT"), QStringLiteral("second.bin"),
                               QStringLiteral("THIRD.dat")};
    QList<QByteArray> contents;
    for (int i = 0; i < names.size(); ++i) {
      contents << randomBytes(3000 * i + 17, quint32(i));
      QVERIFY(writeFile(QDir(m_theirs).filePath(names[i]), contents.last()));
    }
    QVERIFY(writeFile(QDir(m_ours).filePath(QStringLiteral("SECOND.BIN")), QByteArray(9000, 'o')));
    QSignalSpy finished(m_protocol.get(), &TApdProtocol::OnProtocolFinish);
    m_protocol->DestinationDirectory = m_ours;
    m_protocol->StartReceive();
    peer(QStringLiteral("sb"), QStringList{QStringLiteral("-k")} + names);
    QCOMPARE(finish(finished), int(ecOK));
    QCOMPARE(finished.size(), 1); // one end, after the whole batch
    for (int i = 0; i < names.size(); ++i)
      QCOMPARE(readFile(QDir(m_ours).filePath(names[i].toUpper())), contents[i]);
    QCOMPARE(QDir(m_ours).entryList(QDir::Files).size(), names.size());
  }

  void rbRefusesAnExistingFile() {
    // Plain rb does not overwrite: it cancels, and we hear of it.
    QVERIFY(writeFile(QDir(m_theirs).filePath(QStringLiteral("there.txt")), "old"));
    const QString source = QDir(m_ours).filePath(QStringLiteral("there.txt"));
    QVERIFY(writeFile(source, randomBytes(5000, 5)));
    peer(QStringLiteral("rb"), {});
    QSignalSpy finished(m_protocol.get(), &TApdProtocol::OnProtocolFinish);
    m_protocol->FileMask = source;
    m_protocol->StartTransmit();
    QCOMPARE(finish(finished), int(ecProtocolAbort));
    QCOMPARE(readFile(QDir(m_theirs).filePath(QStringLiteral("there.txt"))), QByteArray("old"));
    // ... and with -y it is overwritten.
    peer(QStringLiteral("rb"), {QStringLiteral("-y")});
    finished.clear();
    m_protocol->StartTransmit();
    QCOMPARE(finish(finished), int(ecOK));
    QCOMPARE(readFile(QDir(m_theirs).filePath(QStringLiteral("there.txt"))), readFile(source));
  }

  // The logger's sb at the far end of a slow line: every block takes longer
  // than one wait, and the data holds the bytes that end or cancel a transfer.
  void receiveOnASlowLine_data() {
    QTest::addColumn<int>("baud");
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("longBlocks");
    QTest::addColumn<QString>("stall");
    QTest::newRow("1200 baud") << 1200 << 200 << false << QString();
    QTest::newRow("2400 baud") << 2400 << 300 << false << QString();
    QTest::newRow("4800 baud, 1024-byte blocks") << 4800 << 1024 << true << QString();
    // A pause inside a block shorter than a wait: the block is still whole.
    QTest::newRow("2400 baud, pausing mid-block") << 2400 << 300 << false << QString("300@300");
  }
  void receiveOnASlowLine() {
    QFETCH(int, baud);
    QFETCH(int, size);
    QFETCH(bool, longBlocks);
    QFETCH(QString, stall);
    // A block now takes longer than a handshake wait (91 ticks of 5 ms).
    setTickLength(std::chrono::milliseconds{5});
    auto restoreTick = qScopeGuard([] { setTickLength(std::chrono::milliseconds{20}); });
    QByteArray content = randomBytes(size, quint32(baud));
    // A frame header in the data would make the line's noise less plain; the
    // bytes that end and cancel are what matters.
    content.replace('\x01', 'a').replace('\x02', 'b');
    for (int at : {10, 90, 150})
      content.replace(at, 2, "\x04\x04");
    content.replace(60, 2, "\x18\x18");
    content.replace(size - 20, 3, "\x18\x04\x18");
    QVERIFY(writeFile(QDir(m_theirs).filePath(QStringLiteral("slow.log")), content));
    QSignalSpy finished(m_protocol.get(), &TApdProtocol::OnProtocolFinish);
    peer(QStringLiteral("sb"),
         longBlocks ? QStringList{QStringLiteral("-k"), QStringLiteral("slow.log")}
                    : QStringList{QStringLiteral("slow.log")},
         LrzszPeer::lineShape(baud, 0, stall));
    m_protocol->DestinationDirectory = m_ours;
    m_protocol->StartReceive();
    QCOMPARE(finish(finished), int(ecOK));
    QCOMPARE(m_peer->exitCode(), 0);
    QCOMPARE(readFile(QDir(m_ours).filePath(QStringLiteral("SLOW.LOG"))), content);
    QCOMPARE(QDir(m_ours).entryList(QDir::Files | QDir::Hidden),
             QStringList{QStringLiteral("SLOW.LOG")});
  }

  void abortDuringSend() {
    const QString source = QDir(m_ours).filePath(QStringLiteral("big.bin"));
    QVERIFY(writeFile(source, randomBytes(4 * 1024 * 1024, 9)));
    peer(QStringLiteral("rb"), {QStringLiteral("-y")});
    QSignalSpy finished(m_protocol.get(), &TApdProtocol::OnProtocolFinish);
    m_protocol->FileMask = source;
    m_protocol->StartTransmit();
    QTRY_VERIFY_WITH_TIMEOUT(m_protocol->BytesTransferred() > 64 * 1024, 60000);
    m_protocol->CancelProtocol();
    // Ended once rb answered or stayed quiet a moment (the send is still ending).
    QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 10000);
    QCOMPARE(finished.first().first().toInt(), int(ecCancelRequested));
    // rb gives up: at once, or at its next reply when the cancel sequence went
    // into the block it was reading.
    QTRY_VERIFY_WITH_TIMEOUT(!m_peer->running(), 30000);
    QVERIFY(m_peer->exitCode() != 0);
  }

  // A receiver started first has already asked, and its 'C' went to whoever
  // listened: the send takes it as the request. A 'C' at the end of a word is
  // no request; the send then waits for one.
  void receiverAlreadyAsking_data() {
    QTest::addColumn<QByteArray>("asked");
    QTest::addColumn<bool>("taken");
    QTest::newRow("a lone C after a quiet line") << QByteArray("C") << true;
    QTest::newRow("the end of a word") << QByteArray("ABC") << false;
  }
  void receiverAlreadyAsking() {
    QFETCH(QByteArray, asked);
    QFETCH(bool, taken);
    QSerialPort line(m_pty->b());
    QVERIFY(line.open(QIODevice::ReadWrite));
    QTest::qWait(1200); // a quiet line
    line.write(asked);
    QVERIFY(line.waitForBytesWritten(1000));
    QTest::qWait(200);
    const QString source = QDir(m_ours).filePath(QStringLiteral("a.bin"));
    QVERIFY(writeFile(source, randomBytes(100, 13)));
    m_protocol->FileMask = source;
    m_protocol->StartTransmit();
    QByteArray heard;
    QDeadlineTimer deadline(1500);
    while (heard.size() < 133 && !deadline.hasExpired()) {
      QTest::qWait(10);
      heard += line.readAll();
    }
    QCOMPARE(heard.size(), taken ? 133 : 0); // block 0, or nothing yet
    if (!taken) {
      line.write("C"); // the real request
      QTRY_COMPARE_WITH_TIMEOUT((heard += line.readAll()).size(), 133, 5000);
    }
    QCOMPARE(quint8(heard[0]), quint8(0x01));
    m_protocol->CancelProtocol();
  }

  void cancelRepeatedAtTheNextReply() {
    QSerialPort line(m_pty->b());
    QByteArray heard;
    QVERIFY(sendToPlayedReceiver(line, heard));
    QSignalSpy finished(m_protocol.get(), &TApdProtocol::OnProtocolFinish);
    m_protocol->CancelProtocol();
    QTRY_COMPARE(heard += line.readAll(), YmodemEngine::cancelSequence());
    // Still ending: the terminal is not back yet.
    QVERIFY(m_protocol->Ending());
    QCOMPARE(finished.size(), 0);
    heard.clear();
    line.write("\x15"); // its NAK for the block the sequence spoiled
    QTRY_COMPARE(heard += line.readAll(), YmodemEngine::cancelSequence());
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.first().first().toInt(), int(ecCancelRequested));
    heard.clear();
    line.write("\x15"); // once is enough
    QTest::qWait(200);
    QCOMPARE(heard + line.readAll(), QByteArray());
  }

  // Only a receiver's lone reply while the send is ending is answered: text
  // that holds a 'C', or any byte once the finish came and the terminal is back
  // (a typed C the logger echoes), gets nothing.
  void cancelNotRepeatedOtherwise_data() {
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("afterFinish");
    QTest::newRow("menu text") << QByteArray("\r\nConfig menu\r\nSelect [0]: ") << false;
    QTest::newRow("NAK with text") << QByteArray("\x15 Config") << false;
    QTest::newRow("typed C echoed after the finish") << QByteArray("C") << true;
    QTest::newRow("NAK after the finish") << QByteArray("\x15") << true;
  }
  void cancelNotRepeatedOtherwise() {
    QFETCH(QByteArray, reply);
    QFETCH(bool, afterFinish);
    QSerialPort line(m_pty->b());
    QByteArray heard;
    QVERIFY(sendToPlayedReceiver(line, heard));
    QSignalSpy finished(m_protocol.get(), &TApdProtocol::OnProtocolFinish);
    m_protocol->CancelProtocol();
    QTRY_COMPARE(heard += line.readAll(), YmodemEngine::cancelSequence());
    heard.clear();
    if (afterFinish) // the line stayed quiet: the ending is over
      QVERIFY(finished.wait(10000));
    line.write(reply);
    QTRY_COMPARE(finished.size(), 1);
    QVERIFY(!m_protocol->Ending());
    QTest::qWait(200);
    QCOMPARE(heard + line.readAll(), QByteArray());
  }

  void peerCancelsReceive() {
    QVERIFY(writeFile(QDir(m_theirs).filePath(QStringLiteral("big.bin")),
                      randomBytes(4 * 1024 * 1024, 10)));
    QSignalSpy finished(m_protocol.get(), &TApdProtocol::OnProtocolFinish);
    m_protocol->DestinationDirectory = m_ours;
    m_protocol->StartReceive();
    peer(QStringLiteral("sb"), {QStringLiteral("-k"), QStringLiteral("big.bin")});
    QTRY_VERIFY_WITH_TIMEOUT(m_protocol->BytesTransferred() > 64 * 1024, 60000);
    m_peer.reset(); // sb killed: the line goes quiet
    // Waits run out in the engine's own time: 10 missed blocks of 91 ticks.
    QVERIFY(finished.wait(kTransferMs));
    QCOMPARE(finished.first().first().toInt(), int(ecTimeout));
    QVERIFY(!QFile::exists(QDir(m_ours).filePath(QStringLiteral("BIG.BIN"))));
  }

  void linkDropsMidFile() {
    QVERIFY(writeFile(QDir(m_theirs).filePath(QStringLiteral("big.bin")),
                      randomBytes(4 * 1024 * 1024, 11)));
    QSignalSpy finished(m_protocol.get(), &TApdProtocol::OnProtocolFinish);
    QSignalSpy errors(m_protocol.get(), &TApdProtocol::OnProtocolError);
    m_protocol->DestinationDirectory = m_ours;
    m_protocol->StartReceive();
    peer(QStringLiteral("sb"), {QStringLiteral("-k"), QStringLiteral("big.bin")});
    QTRY_VERIFY_WITH_TIMEOUT(m_protocol->BytesTransferred() > 64 * 1024, 60000);
    m_pty->stop(); // the cable is pulled
    QVERIFY(finished.wait(30000));
    QCOMPARE(finished.first().first().toInt(), int(ecAbortNoCarrier));
    QCOMPARE(errors.size(), 1);
    QVERIFY(!m_port->isOpen());
    QVERIFY(!QFile::exists(QDir(m_ours).filePath(QStringLiteral("BIG.BIN"))));
  }

  void noSender() {
    QSignalSpy finished(m_protocol.get(), &TApdProtocol::OnProtocolFinish);
    m_protocol->DestinationDirectory = m_ours;
    m_protocol->StartReceive();
    QVERIFY(finished.wait(30000));
    QCOMPARE(finished.first().first().toInt(), int(ecTimeout));
  }

  void closedPort_data() {
    QTest::addColumn<bool>("sending");
    QTest::newRow("send") << true;
    QTest::newRow("receive") << false;
  }
  void closedPort() {
    QFETCH(bool, sending);
    m_port->Open(false);
    QSignalSpy finished(m_protocol.get(), &TApdProtocol::OnProtocolFinish);
    m_protocol->FileMask = QDir(m_ours).filePath(QStringLiteral("x"));
    m_protocol->DestinationDirectory = m_ours;
    sending ? m_protocol->StartTransmit() : m_protocol->StartReceive();
    // At once, not after a wait.
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.first().first().toInt(), int(ecNotOpen));
    QVERIFY(!m_protocol->InProgress());
  }
};

QTEST_GUILESS_MAIN(TestYmodemLrzsz)
#include "tst_ymodem_lrzsz.moc"
