#include "comms/port.h"
#include "comtable.h"
#include "lrzszpeer.h"
#include "platform/ticks.h"
#include "ptypair.h"
#include "testfiles.h"
#include "ymodem/protocol.h"

#include <QDir>
#include <QFile>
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
  void peer(const QString &program, const QStringList &arguments) {
    m_peer = std::make_unique<LrzszPeer>();
    m_peer->start(program, arguments, m_pty->b(), m_theirs);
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

  void abortDuringSend() {
    const QString source = QDir(m_ours).filePath(QStringLiteral("big.bin"));
    QVERIFY(writeFile(source, randomBytes(4 * 1024 * 1024, 9)));
    peer(QStringLiteral("rb"), {QStringLiteral("-y")});
    QSignalSpy finished(m_protocol.get(), &TApdProtocol::OnProtocolFinish);
    m_protocol->FileMask = source;
    m_protocol->StartTransmit();
    QTRY_VERIFY_WITH_TIMEOUT(m_protocol->BytesTransferred() > 64 * 1024, 60000);
    m_protocol->CancelProtocol();
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.first().first().toInt(), int(ecCancelRequested));
    // rb gives up: at once, or at its next reply when the cancel sequence went
    // into the block it was reading.
    QTRY_VERIFY_WITH_TIMEOUT(!m_peer->running(), 30000);
    QVERIFY(m_peer->exitCode() != 0);
  }

  void cancelRepeatedAtTheNextReply() {
    // The test plays a receiver that was reading a block when the cancel came.
    QSerialPort line(m_pty->b());
    QVERIFY(line.open(QIODevice::ReadWrite));
    QByteArray heard;
    auto hear = [&](qsizetype count) {
      QDeadlineTimer deadline(10000);
      while (heard.size() < count && !deadline.hasExpired()) {
        QTest::qWait(5);
        heard += line.readAll();
      }
      return heard.size() >= count;
    };
    const QString source = QDir(m_ours).filePath(QStringLiteral("c.bin"));
    QVERIFY(writeFile(source, randomBytes(5000, 12)));
    m_protocol->FileMask = source;
    m_protocol->StartTransmit();
    line.write("C");
    QVERIFY(hear(133));
    line.write("\x06"
               "C");
    QVERIFY(hear(133 + 1029));
    heard.clear();
    m_protocol->CancelProtocol();
    QVERIFY(hear(4));
    QCOMPARE(heard, YmodemEngine::cancelSequence());
    heard.clear();
    line.write("\x15"); // its NAK for the block the sequence spoiled
    QVERIFY(hear(4));
    QCOMPARE(heard, YmodemEngine::cancelSequence());
    heard.clear();
    line.write("\x15"); // once is enough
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
