#include "comms/port.h"
#include "comms/porterror.h"
#include "maintenance/maintenanceexchange.h"
#include "platform/ticks.h"

#include "fakelogger.h"
#include "testfiles.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <memory>

using namespace qrl;
using Phase = MaintenanceExchange::Phase;
using Result = MaintenanceExchange::Result;

namespace {
const QByteArray kFirmwareRequest("\x01\xA5\x04", 3);
} // namespace

// The exchange alone, on a real port, against a logger the test plays on a
// loopback socket.
class TestMaintenanceExchange : public QObject {
  Q_OBJECT
  QTemporaryDir dir;
  std::unique_ptr<FakeLogger> logger;
  std::unique_ptr<TApdWinsockPort> port;
  std::unique_ptr<MaintenanceExchange> exchange;
  std::unique_ptr<QSignalSpy> finished;

  // With a long tick the pump and the timers never fire by themselves: the test
  // steps the pump and so sees every block.
  void setUpWith(std::chrono::milliseconds tick) {
    setTickLength(tick);
    logger = std::make_unique<FakeLogger>();
    port = std::make_unique<TApdWinsockPort>();
    QVERIFY(logger->connect(*port));
    exchange = std::make_unique<MaintenanceExchange>(port.get());
    connect(port.get(), &TApdWinsockPort::OnTrigger, exchange.get(),
            &MaintenanceExchange::handleTrigger);
    finished = std::make_unique<QSignalSpy>(exchange.get(), &MaintenanceExchange::finished);
  }
  QString file(const QByteArray &bytes, const QString &name = QStringLiteral("fw.bin")) {
    const QString path = dir.filePath(name);
    writeFile(path, bytes);
    return path;
  }
  // Starts a firmware upgrade of `path` and has the logger accept it.
  void startAccepted(const QString &path) {
    exchange->start(MaintenanceKind::Firmware, path, "fw.bin");
    QVERIFY(logger->waitFor(3));
    logger->write(kAck);
    QTRY_VERIFY_WITH_TIMEOUT(exchange->phase() != Phase::RequestPending, 5000);
  }
  // Steps the pump until the last block went out; returns the block sizes.
  QList<qint64> sendAll() {
    QList<qint64> blocks;
    while (exchange->phase() == Phase::Sending && blocks.size() < 1000) {
      const qint64 before = exchange->bytesSent();
      exchange->TransferTimerTimer();
      blocks << exchange->bytesSent() - before;
    }
    return blocks;
  }
  void checkIdleAndClean() {
    QCOMPARE(exchange->phase(), Phase::Idle);
    QVERIFY(!exchange->triggers().anyArmed());
    QVERIFY(!exchange->hasStream());
  }
  Result lastResult() const { return finished->last().at(0).value<Result>(); }
  QString lastMessage() const { return finished->last().at(1).toString(); }

private slots:
  void init() { setUpWith(std::chrono::seconds{55}); }
  void cleanup() {
    finished.reset();
    exchange.reset();
    port.reset();
    logger.reset();
    setTickLength(kDefaultTick);
  }

  void wireBytes_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<QList<qint64>>("blocks");
    QTest::newRow("empty") << 0 << QList<qint64>{};
    QTest::newRow("1028") << 1028 << QList<qint64>{1028};
    QTest::newRow("1029") << 1029 << QList<qint64>{1029};
    QTest::newRow("2058") << 2058 << QList<qint64>{1029, 1029};
    QTest::newRow("2059") << 2059 << QList<qint64>{1029, 1029, 1};
  }
  void wireBytes() {
    QFETCH(int, size);
    QFETCH(QList<qint64>, blocks);
    const QByteArray body = patternBytes(size);
    startAccepted(file(body));
    QCOMPARE(exchange->maximum(), size / 1029);
    QCOMPARE(sendAll(), blocks);
    QCOMPARE(exchange->phase(), Phase::FinalReplyPending);
    QCOMPARE(exchange->position(), blocks.size());
    QVERIFY(!exchange->hasStream());

    const QByteArray expected =
        kFirmwareRequest + "FILENAME=fw.bin&FILESIZE=" + QByteArray::number(size) + "\r\n" + body;
    QVERIFY(logger->waitFor(expected.size()));
    logger->drain(20);
    QCOMPARE(logger->received, expected);

    logger->write(kAck);
    QTRY_COMPARE_WITH_TIMEOUT(finished->size(), 1, 5000);
    QCOMPARE(lastResult(), Result::Succeeded);
    QCOMPARE(lastMessage(), QStringLiteral("Upgrading firmware succeeded!"));
    checkIdleAndClean();
  }

  // Blocks stay a whole interval apart however late the busy event loop
  // delivers a tick: a late tick pushes the next one back and never brings it
  // closer, so a logger that needs the interval to store a block has it.
  void blocksKeepTheirDistanceOnABusyLoop() {
    cleanup();
    setUpWith(kDefaultTick); // the real 100 ms pump
    startAccepted(file(patternBytes(7 * 1029)));
    QList<std::chrono::steady_clock::time_point> sentAt;
    connect(exchange.get(), &MaintenanceExchange::progressed, this, [&](int position, int) {
      sentAt << std::chrono::steady_clock::now();
      // The loop is busy across the time the next tick is due.
      if (position == 3)
        QTimer::singleShot(50, this, [] { QThread::msleep(120); });
    });
    QTRY_VERIFY_WITH_TIMEOUT(exchange->phase() == Phase::FinalReplyPending, 10000);
    QCOMPARE(sentAt.size(), 7);
    for (int i = 1; i < sentAt.size(); ++i) {
      const auto gap =
          std::chrono::duration_cast<std::chrono::milliseconds>(sentAt[i] - sentAt[i - 1]);
      QVERIFY2(gap.count() >= 99, qPrintable(QStringLiteral("blocks %1 and %2 left %3 ms apart")
                                                 .arg(i)
                                                 .arg(i + 1)
                                                 .arg(gap.count())));
    }
  }

  // A logger answers the moment the last byte is in: that answer must be heard
  // even when no short block follows.
  void answerRightAfterLastByte_data() {
    QTest::addColumn<int>("size");
    QTest::newRow("empty") << 0;
    QTest::newRow("1029") << 1029;
    QTest::newRow("2058") << 2058;
  }
  void answerRightAfterLastByte() {
    QFETCH(int, size);
    startAccepted(file(patternBytes(size)));
    for (int block = 0; block < size / 1029; ++block)
      exchange->TransferTimerTimer();
    const QByteArray header = "FILENAME=fw.bin&FILESIZE=" + QByteArray::number(size) + "\r\n";
    QVERIFY(logger->waitFor(3 + header.size() + size));
    logger->write(kAck);
    QTRY_COMPARE_WITH_TIMEOUT(finished->size(), 1, 5000);
    QCOMPARE(lastResult(), Result::Succeeded);
  }

  void configurationRequestAndName() {
    exchange->start(MaintenanceKind::Configuration, file("A=1\r\n", "mine.cfg"),
                    MaintenanceExchange::remoteFileName(MaintenanceKind::Configuration,
                                                        dir.filePath("mine.cfg"), "4711"));
    QVERIFY(logger->waitFor(3));
    QCOMPARE(logger->received, QByteArray("\x01\xA3\x04", 3));
    logger->write(kAck);
    QVERIFY(logger->waitFor(3 + 35));
    QCOMPARE(logger->received.mid(3), QByteArray("FILENAME=LOGGER_4711.cfg&FILESIZE=5\r\n"));
    QCOMPARE(exchange->title(), QStringLiteral("Updating configuration"));
  }

  void firmwareNameHasNoFolders() {
    QCOMPARE(MaintenanceExchange::remoteFileName(MaintenanceKind::Firmware, "/a/b/Fw 2.BIN", "9"),
             QByteArray("Fw 2.BIN"));
  }

  // Replies are found wherever they fall in the stream.
  void ackRecognised_data() {
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::newRow("whole") << QList<QByteArray>{kAck};
    QTest::newRow("split") << QList<QByteArray>{"\x01", QByteArray("\x06\x04", 2)};
    QTest::newRow("split late") << QList<QByteArray>{QByteArray("\x01\x06", 2), "\x04"};
    QTest::newRow("false start") << QList<QByteArray>{QByteArray("\x01\x01\x06\x04", 4)};
    QTest::newRow("false start split")
        << QList<QByteArray>{QByteArray("\x01", 1), QByteArray("\x01\x06", 2), "\x04"};
    QTest::newRow("after text") << QList<QByteArray>{"Running\r\n", kAck};
  }
  void ackRecognised() {
    QFETCH(QList<QByteArray>, pieces);
    exchange->start(MaintenanceKind::Firmware, file("x"), "fw.bin");
    QVERIFY(logger->waitFor(3));
    for (const QByteArray &piece : pieces) {
      logger->write(piece);
      QTest::qWait(30); // separate reads on the port
    }
    QTRY_COMPARE_WITH_TIMEOUT(exchange->phase(), Phase::Sending, 5000);
    QVERIFY(finished->isEmpty());
  }

  void nak_data() {
    QTest::addColumn<Phase>("when");
    QTest::addColumn<QString>("message");
    QTest::newRow("request") << Phase::RequestPending
                             << "Upgrading firmware failed, command not accepted!";
    QTest::newRow("sending") << Phase::Sending << "Upgrading firmware failed, file not accepted!";
    QTest::newRow("final") << Phase::FinalReplyPending
                           << "Upgrading firmware failed, file not accepted!";
  }
  void nak() {
    QFETCH(Phase, when);
    QFETCH(QString, message);
    const QString path = file(patternBytes(5000));
    if (when == Phase::RequestPending) {
      exchange->start(MaintenanceKind::Firmware, path, "fw.bin");
    } else {
      startAccepted(path);
      exchange->TransferTimerTimer();
      if (when == Phase::FinalReplyPending)
        sendAll();
    }
    QCOMPARE(exchange->phase(), when);
    logger->write(kNak);
    QTRY_COMPARE_WITH_TIMEOUT(finished->size(), 1, 5000);
    QCOMPARE(lastResult(),
             when == Phase::RequestPending ? Result::CommandRefused : Result::FileRefused);
    QCOMPARE(lastMessage(), message);
    checkIdleAndClean();
    // The pump is stopped: nothing more is sent, whatever is stepped.
    const qint64 sent = exchange->bytesSent();
    exchange->TransferTimerTimer();
    QCOMPARE(exchange->bytesSent(), sent);
  }

  // Abort can be pressed where the strip is shown: while sending and while the
  // final reply is awaited. It tells the logger nothing.
  void abort_data() {
    QTest::addColumn<bool>("whileSending");
    QTest::newRow("sending") << true;
    QTest::newRow("final reply pending") << false;
  }
  void abort() {
    QFETCH(bool, whileSending);
    startAccepted(file(patternBytes(3000)));
    exchange->TransferTimerTimer();
    if (!whileSending)
      sendAll();
    const qint64 header = QByteArray("FILENAME=fw.bin&FILESIZE=3000\r\n").size();
    QVERIFY(logger->waitFor(3 + header + exchange->bytesSent()));
    // What the header announced and never left: the logger may wait for it.
    QCOMPARE(exchange->abort(), whileSending ? 3000 - 1029 : 0);
    QCOMPARE(finished->size(), 1);
    QCOMPARE(lastResult(), Result::Aborted);
    QCOMPARE(lastMessage(), QString());
    checkIdleAndClean();
    exchange->TransferTimerTimer();
    logger->drain(100);
    QCOMPARE(logger->received.size(), 3 + header + (whileSending ? 1029 : 3000));
    logger->write(kAck); // a late reply finds nothing armed
    QTest::qWait(50);
    QCOMPARE(finished->size(), 1);
  }

  // A logger still reading an aborted file as data never answers: said so.
  void silentRequestIsReported() {
    setUpWith(std::chrono::milliseconds{2});
    exchange->start(MaintenanceKind::Firmware, file("x"), "fw.bin");
    QTRY_COMPARE_WITH_TIMEOUT(finished->size(), 1, 10000);
    QCOMPARE(lastResult(), Result::NoAnswer);
    // 144 ticks of 2 ms.
    QCOMPARE(lastMessage(),
             QStringLiteral("Upgrading firmware failed, no reply to the request within 0.288 s!"));
    checkIdleAndClean();
  }

  void silentFinalReplyTimesOut() {
    setUpWith(std::chrono::milliseconds{2});
    exchange->start(MaintenanceKind::Configuration, file("x"), "LOGGER_1.cfg");
    QVERIFY(logger->waitFor(3));
    logger->write(kAck);
    QTRY_COMPARE_WITH_TIMEOUT(exchange->phase(), Phase::FinalReplyPending, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(finished->size(), 1, 10000);
    QCOMPARE(lastResult(), Result::TimedOut);
    QCOMPARE(lastMessage(), QStringLiteral("Updating configuration failed, timeout occured!"));
    checkIdleAndClean();
  }

  void unreadableFileSendsNoHeader() {
    const QString missing = dir.filePath("gone.bin");
    exchange->start(MaintenanceKind::Firmware, missing, "gone.bin");
    QVERIFY(logger->waitFor(3));
    logger->write(kAck);
    QTRY_COMPARE_WITH_TIMEOUT(finished->size(), 1, 5000);
    QCOMPARE(lastResult(), Result::FileUnreadable);
    QVERIFY(lastMessage().contains(missing));
    checkIdleAndClean();
    logger->drain(50);
    QCOMPARE(logger->received, kFirmwareRequest);
  }

  // The file is read when the logger accepts; later changes do not reach the wire.
  void fileIsReadOnce() {
    const QByteArray original = patternBytes(3000);
    const QString path = file(original);
    startAccepted(path);
    writeFile(path, "changed");
    sendAll();
    const QByteArray expected = kFirmwareRequest + "FILENAME=fw.bin&FILESIZE=3000\r\n" + original;
    QVERIFY(logger->waitFor(expected.size()));
    logger->drain(20);
    QCOMPARE(logger->received, expected);
  }

  void linkDrop_data() {
    QTest::addColumn<Phase>("when");
    QTest::newRow("request") << Phase::RequestPending;
    QTest::newRow("sending") << Phase::Sending;
    QTest::newRow("final") << Phase::FinalReplyPending;
  }
  void linkDrop() {
    QFETCH(Phase, when);
    setUpWith(std::chrono::milliseconds{2});
    const QString path = file(patternBytes(200000));
    exchange->start(MaintenanceKind::Firmware, path, "fw.bin");
    QVERIFY(logger->waitFor(3));
    if (when != Phase::RequestPending) {
      logger->write(kAck);
      QTRY_COMPARE_WITH_TIMEOUT(exchange->phase(), Phase::Sending, 5000);
      if (when == Phase::FinalReplyPending)
        while (exchange->phase() == Phase::Sending)
          exchange->TransferTimerTimer();
    }
    QCOMPARE(exchange->phase(), when);
    logger->hangUp();
    QTRY_VERIFY_WITH_TIMEOUT(!port->isOpen(), 5000);
    QCOMPARE(finished->size(), 1);
    QCOMPARE(lastResult(), Result::LinkLost);
    // Closed or reset, depending on what the logger had left unread.
    QVERIFY(!port->lossReason().isEmpty());
    QCOMPARE(lastMessage(), "Upgrading firmware failed, link lost: " + port->lossReason() + "!");
    checkIdleAndClean();

    // The next connection sees nothing of the old exchange: no file, no timer.
    QVERIFY(logger->connect(*port));
    logger->drain(int(ticks(MaintenanceExchange::kFinalReplyTicks).count()) + 100);
    QCOMPARE(logger->received, QByteArray());
    QCOMPARE(finished->size(), 1);
  }

  void closedPortRefusesTheRequest() {
    port->Open(false);
    QVERIFY_THROWS_EXCEPTION(PortError,
                             exchange->start(MaintenanceKind::Firmware, file("x"), "fw.bin"));
    QVERIFY(!exchange->triggers().anyArmed());
    QCOMPARE(exchange->phase(), Phase::Idle);
  }
};

QTEST_GUILESS_MAIN(TestMaintenanceExchange)
#include "tst_maintenance_exchange.moc"
