/*
 * Drives the YMODEM engine through whole transfers in memory and compares the bytes it sends, the
 * end codes it reports and the files it leaves on disk. A test starts an engine, feeds it frames
 * or replies, lets a pending wait run out with expire() and reads the answer with take(), which
 * also empties the buffer for the next check. Control over time stays with the test, so an answer
 * held back by a settle or quiet wait appears after expire() and not before. The tests share two
 * folders that init() empties before each run, so they may run in any order.
 */
#include "enginewire.h"
#include "platform/ticks.h"
#include "testfiles.h"
#include "ymodem/endreasons.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <sys/resource.h>

using namespace qrl;

namespace {

// A file that reads fine up to `failAt` bytes and then fails with EIO.
class FailingReadEngine : public YmodemEngine {
public:
  // Offset in the source file of the first byte that cannot be read. It has to be set before
  // startTransmit(), because left at 0 the first read that asks for data fails.
  qint64 failAt = 0;

protected:
  // Passes on the part of the request that lies before `failAt`. With failAt 20480 and 16384 bytes
  // already read, a request for 16384 is cut to 4096; those bytes are still delivered, with the
  // error beside them.
  qint64 readSource(char *data, qint64 size, int &error) override {
    const qint64 got = std::clamp<qint64>(failAt - m_read, 0, size);
    const qint64 read = YmodemEngine::readSource(data, got, error);
    m_read += read;
    // Any short read without an error of its own becomes EIO, a real end of file included, so the
    // source has to be longer than `failAt` for the limit to be what is tested.
    if (read < size && !error)
      error = EIO;
    return read;
  }

private:
  // Running total of the bytes handed out. It stands for the file position, which holds as long as
  // the source is read once from front to back.
  qint64 m_read = 0;
};

// The YMODEM control bytes as plain char, so that they can be appended to a QByteArray and counted
// in one.
constexpr char ACK = 0x06;
constexpr char NAK = 0x15;
constexpr char CAN = 0x18;
constexpr char EOT = 0x04;

// A 128-byte block 0. The helper cuts longer text at 128 bytes, so a test with a longer name has
// to build a 1024-byte frame itself. Empty text gives the all-zero block that closes a batch.
QByteArray block0(const QByteArray &text) { return ymodemFrame(0, text, 128); }
} // namespace

// The YMODEM engine on plain buffers: two engines back to back, and one engine
// against hand-made frames, on a fake clock.
class TestYmodemEngine : public QObject {
  Q_OBJECT
  QTemporaryDir m_dir;
  // Folders for the sender's files and the receiver's results, kept apart so that a listing of
  // m_to shows nothing but what a receive left there.
  QString m_from, m_to;

  QString writeSource(const QString &name, const QByteArray &bytes) {
    const QString path = QDir(m_from).filePath(name);
    writeFile(path, bytes);
    return path;
  }

  // A receiver that has taken block 0 of `text` and is ready for data.
  void startReceiving(EngineSide &rx, const QByteArray &text) {
    // The final take() throws away the opening 'C' and the answer to block 0, so a test's first
    // take() sees replies to its own data alone. `allOut` still holds them, which matters to tests
    // that count there.
    rx.engine.startReceive(m_to);
    rx.feed(block0(text));
    rx.take();
  }

private slots:
  // Qt Test calls this before each test function and again for each data row. m_dir lives as long
  // as the test object, so both folders are removed and made anew, or one row's files would show
  // up in the next row's listing.
  void init() {
    QVERIFY(m_dir.isValid());
    m_from = m_dir.filePath(QStringLiteral("from"));
    m_to = m_dir.filePath(QStringLiteral("to"));
    QDir(m_from).removeRecursively();
    QDir(m_to).removeRecursively();
    QDir().mkpath(m_from);
    QDir().mkpath(m_to);
  }

  void roundTrip_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("chunk");
    // Sizes around the 128 and 1024 byte block limits, the empty file, and one of 3073 blocks,
    // which takes the 8-bit block number through its wrap twelve times.
    for (int size : {0, 1, 127, 128, 1023, 1024, 1025, 3 * 1024 * 1024 + 3})
      QTest::addRow("%d bytes", size) << size << 0;
    // Cutting the stream into single bytes, or into sevens that fit no frame size, makes block
    // headers, data and CRCs straddle receive() calls.
    QTest::newRow("byte by byte") << 5000 << 1;
    QTest::newRow("odd pieces") << 5000 << 7;
  }
  void roundTrip() {
    QFETCH(int, size);
    QFETCH(int, chunk);
    const QByteArray content = randomBytes(size, quint32(size));
    const QString source = writeSource(QStringLiteral("Site.CFG"), content);
    // A fixed time in the past: the stored file can carry it only if the time travelled in block 0
    // and was applied after the last write.
    const QDateTime modified = QDateTime::fromSecsSinceEpoch(1700000000);
    QFile touched(source);
    QVERIFY(touched.open(QIODevice::ReadWrite));
    QVERIFY(touched.setFileTime(modified, QFileDevice::FileModificationTime));
    touched.close();

    EngineSide tx, rx;
    rx.engine.startReceive(m_to);
    tx.engine.startTransmit(source);
    runPair(tx, rx, chunk);

    // Comparing with a one-element list also proves that the end was signalled once and not twice.
    QCOMPARE(tx.finishes, QList<int>{ecOK});
    QCOMPARE(rx.finishes, QList<int>{ecOK});
    QVERIFY(tx.errors.isEmpty());
    // The receiver stores names in upper case, so on a case-sensitive file system the result has
    // to be looked up as SITE.CFG.
    const QString stored = QDir(m_to).filePath(QStringLiteral("SITE.CFG"));
    QCOMPARE(readFile(stored), content);
    QCOMPARE(QFileInfo(stored).lastModified(), modified);
    // Counts the bytes of the file, not of the blocks: a 1-byte file gives 1 although a full
    // padded block went out.
    QCOMPARE(tx.engine.bytesTransferred(), qint64(size));
  }

  void block0OfASend_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("frameSize");
    // A frame is 3 header bytes, the block and 2 CRC bytes: 128 + 5 = 133 and 1024 + 5 = 1029. The
    // long name needs 120 + 1 + 9 = 130 bytes with its NUL and the fields after it, two more than
    // the small block holds.
    QTest::newRow("short name: 128-byte block") << QStringLiteral("Site.CFG") << 133;
    QTest::newRow("long name: 1024-byte block") << QString(120, QLatin1Char('N')) << 1029;
  }
  void block0OfASend() {
    QFETCH(QString, name);
    QFETCH(int, frameSize);
    const QString source = writeSource(name, "12345");
    QFile touched(source);
    QVERIFY(touched.open(QIODevice::ReadWrite));
    // The leading 0 makes this an octal literal. Block 0 carries the time in octal, so the same
    // digits appear in the expected text below.
    QVERIFY(touched.setFileTime(QDateTime::fromSecsSinceEpoch(01234567),
                                QFileDevice::FileModificationTime));
    touched.close();
    EngineSide tx;
    tx.engine.startTransmit(source);
    QVERIFY(tx.take().isEmpty()); // nothing until the receiver asks
    tx.feed("C");
    // The answer waits a moment: a receiver may clear its input after the 'C'.
    QVERIFY(tx.take().isEmpty());
    QVERIFY(tx.settling);
    tx.expire();
    const QByteArray frame = tx.take();
    QCOMPARE(frame.size(), frameSize);
    // Block 0 holds the name in lower case, a NUL, the length in decimal, a space and the
    // modification time in octal.
    const QByteArray expected = name.toLower().toLatin1() + '\0' + "5 1234567";
    QCOMPARE(frame.mid(3, expected.size()), expected);
    // The rest of the block must be zeros. For "site.cfg" that is 133 - 5 - 18 = 110 bytes.
    QCOMPARE(frame.mid(3 + expected.size(), frameSize - 5 - expected.size()),
             QByteArray(frameSize - 5 - expected.size(), '\0'));
    // Comparing the whole frame adds the start byte, the number with its complement and the CRC to
    // what was checked above.
    QCOMPARE(frame, ymodemFrame(0, expected, frameSize - 5));
  }

  void receivedNames_data() {
    // The name as it comes in block 0 and the name it is stored under. An empty second column
    // means that nothing usable is left and the receive must end.
    QTest::addColumn<QByteArray>("announced");
    QTest::addColumn<QString>("stored");
    QTest::newRow("plain") << QByteArray("data.log") << QStringLiteral("DATA.LOG");
    QTest::newRow("unix folders") << QByteArray("../../etc/passwd") << QStringLiteral("PASSWD");
    QTest::newRow("absolute") << QByteArray("/tmp/x.bin") << QStringLiteral("X.BIN");
    QTest::newRow("drive and backslashes")
        << QByteArray("C:\\Logs\\..\\Site.CFG") << QStringLiteral("SITE.CFG");
    QTest::newRow("drive only") << QByteArray("D:file.txt") << QStringLiteral("FILE.TXT");
    QTest::newRow("control characters")
        << QByteArray("a\x01\x1b[2Jb\x7f.txt") << QStringLiteral("A[2JB.TXT");
    QTest::newRow("dot dot") << QByteArray("..") << QString();
    QTest::newRow("folder only") << QByteArray("logs/") << QString();
    QTest::newRow("controls only") << QByteArray("\x01\x02") << QString();
    // C2 85 is U+0085 in UTF-8. The literal is split because a hex escape runs on over every hex
    // digit that follows and would swallow the 'e'.
    QTest::newRow("C1 control in UTF-8") << QByteArray("caf\xC2\x85"
                                                       "e.txt")
                                         << QStringLiteral("CAFE.TXT");
    // A lone 0x85 is not valid UTF-8, yet it has to be dropped as the same control character,
    // while the Latin-1 letter in the next row is kept and put in upper case.
    QTest::newRow("C1 control from a Latin-1 sender") << QByteArray("caf\x85"
                                                                    "e.txt")
                                                      << QStringLiteral("CAFE.TXT");
    QTest::newRow("Latin-1 letter")
        << QByteArray("caf\xE9.txt") << QString::fromUtf16(u"CAF\u00C9.TXT");
  }
  void receivedNames() {
    QFETCH(QByteArray, announced);
    QFETCH(QString, stored);
    // The name function is tried on its own first, then the same name goes through a real receive,
    // which shows that the engine applies it.
    QCOMPARE(receivedFileName(announced), stored);
    EngineSide rx;
    rx.engine.startReceive(m_to);
    rx.feed(block0(announced + '\0' + "3"));
    if (stored.isEmpty()) {
      QCOMPARE(rx.finishes, QList<int>{ecNoFilename});
      QCOMPARE(rx.errors, QList<int>{ecNoFilename});
    } else {
      // The data block, the two EOTs that end a file (the first is refused), and then the empty
      // block 0 that ends the batch.
      rx.feed(ymodemFrame(1, "abc", 128) + EOT + EOT);
      rx.feed(block0(""));
      QCOMPARE(rx.finishes, QList<int>{ecOK});
      QCOMPARE(readFile(QDir(m_to).filePath(stored)), QByteArray("abc"));
    }
    // The listing includes hidden and system entries, so a leftover temporary file fails the test
    // as well.
    QCOMPARE(QDir(m_to).entryList(QDir::Files | QDir::Hidden | QDir::System),
             stored.isEmpty() ? QStringList{} : QStringList{stored});
  }

  void announcedLength_data() {
    QTest::addColumn<QByteArray>("lengthField");
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<int>("end");
    const QByteArray sent = QByteArray(1500, 'x');
    QTest::newRow("exact") << QByteArray("1500") << sent << int(ecOK);
    // 1030 ends 6 bytes into the second block, so the cut has to fall inside a block and not on
    // its edge.
    QTest::newRow("padding cut") << QByteArray("1030") << sent.left(1030) << int(ecOK);
    // Without a usable length the padding cannot be told from data, so both blocks are stored
    // whole: 1500 bytes of 'x' and 548 of 0x1A.
    QTest::newRow("not a number: all blocks")
        << QByteArray("12ab") << sent + QByteArray(2048 - 1500, '\x1a') << int(ecOK);
    QTest::newRow("missing: all blocks")
        << QByteArray() << sent + QByteArray(2048 - 1500, '\x1a') << int(ecOK);
    // What arrived is not the file the sender announced: an error, never a
    // file that looks whole.
    QTest::newRow("smaller: a block too many")
        << QByteArray("1000") << QByteArray() << int(ecUnexpectedChar);
    // A length of 0 is a known length, unlike a missing one, so any data block is already too
    // much.
    QTest::newRow("zero: blocks after all")
        << QByteArray("0") << QByteArray() << int(ecUnexpectedChar);
    QTest::newRow("larger: blocks missing")
        << QByteArray("9999") << QByteArray() << int(ecUnexpectedChar);
  }
  void announcedLength() {
    QFETCH(QByteArray, lengthField);
    QFETCH(QByteArray, stored);
    QFETCH(int, end);
    EngineSide rx;
    // The NUL is added as a QByteArray of its own because a string literal appended here would end
    // at its first NUL.
    startReceiving(rx, "f.bin" + QByteArray(1, '\0') + lengthField);
    const QByteArray sent(1500, 'x');
    rx.feed(ymodemFrame(1, sent.left(1024), 1024) + ymodemFrame(2, sent.mid(1024), 1024));
    rx.feed(QByteArray(1, EOT));
    // Two ACKs for the blocks and a NAK, in all rows: a wrong length does not stop the blocks from
    // being accepted and is reported at the second EOT.
    QCOMPARE(rx.take(), QByteArray("\x06\x06\x15")); // the first EOT is asked for again
    rx.feed(QByteArray(1, EOT));
    if (end != ecOK) {
      QCOMPARE(rx.finishes, QList<int>{end});
      QCOMPARE(ProtocolEndText(end), QStringLiteral("Unrecoverable event during protocol"));
      QCOMPARE(QDir(m_to).entryList(QDir::Files | QDir::Hidden), QStringList());
      return;
    }
    // Split for the same reason as the hex escapes above: 'C' is a hex digit, and "\x06C" would be
    // read as one character.
    QCOMPARE(rx.take(), QByteArray("\x06"
                                   "C"));
    rx.feed(block0(""));
    QCOMPARE(rx.finishes, QList<int>{ecOK});
    QCOMPARE(readFile(QDir(m_to).filePath(QStringLiteral("F.BIN"))), stored);
  }

  void lineNoiseAndBadBlocks() {
    EngineSide rx;
    // The explicit length keeps the text after the embedded NUL: 5 + 1 + 1 = 7. The literal is
    // split because "\06" would be a single octal escape.
    startReceiving(rx, QByteArray("n.txt\0"
                                  "6",
                                  7));
    QByteArray bad = ymodemFrame(1, "hello!", 128);
    // Index 10 is byte 7 of the data, in the padding after "hello!". One flipped bit there leaves
    // the header valid and breaks the CRC, which covers the padding too.
    bad[10] = char(bad[10] ^ 0x40);
    QByteArray badNumber = ymodemFrame(1, "hello!", 128);
    // This byte must be the complement of the block number, 0xFE for block 1, so the header itself
    // is now wrong while data and CRC are right.
    badNumber[2] = 0;
    rx.feed("garbage\x03\x05 " + bad);
    // Answered once the line is quiet, not while the rest may still come.
    QCOMPARE(rx.take(), QByteArray());
    QCOMPARE(rx.pendingWait, YmodemEngine::kQuietTicks);
    rx.expire();
    QCOMPARE(rx.take(), QByteArray(1, NAK));
    rx.feed(badNumber);
    rx.expire();
    QCOMPARE(rx.take(), QByteArray(1, NAK));
    // The repeated block is acknowledged but not stored. Stored twice, it would exceed the
    // announced 6 bytes and the file would end in an error.
    rx.feed("\xff\xfe" + ymodemFrame(1, "hello!", 128) + ymodemFrame(1, "hello!", 128));
    QCOMPARE(rx.take(), QByteArray("\x06\x06")); // the repeat is taken as a lost ACK
    rx.feed(QByteArray(1, EOT) + EOT + block0(""));
    QCOMPARE(rx.finishes, QList<int>{ecOK});
    QCOMPARE(readFile(QDir(m_to).filePath(QStringLiteral("N.TXT"))), QByteArray("hello!"));
  }

  // A line that keeps talking after a damaged block (a logger printing, with
  // 0x01 and 0x02 in its text) still gets an answer once a handshake wait has
  // passed, and the receive ends by its own limits.
  void talkingLineAfterADamagedBlock() {
    // This test needs real time to pass as well, so a tick is made 1 ms long and tick counts can
    // be compared with elapsed milliseconds.
    setTickLength(std::chrono::milliseconds{1});
    EngineSide rx;
    // The fixture remembers just the last wait asked for; the spy counts the requests, which shows
    // whether a piece of noise restarted the wait.
    QSignalSpy waits(&rx.engine, &YmodemEngine::waitRequested);
    startReceiving(rx, QByteArray("n.txt\0"
                                  "6",
                                  7));
    QByteArray bad = ymodemFrame(1, "hello!", 128);
    bad[10] = char(bad[10] ^ 0x40);
    rx.feed(bad);
    QElapsedTimer talking;
    talking.start();
    // Within the handshake wait every piece puts the answer off...
    while (talking.elapsed() < YmodemEngine::kHandshakeWaitTicks / 2) {
      waits.clear();
      rx.feed("temp=21.5\x01 ");
      QCOMPARE(waits.size(), 1);
      QTest::qWait(2);
    }
    // ...after it, no more: the quiet wait asked for last runs out.
    QTest::qWait(YmodemEngine::kHandshakeWaitTicks);
    // Cleared so that the count below belongs to this piece alone. No new request means the
    // earlier wait keeps running, and expire() then brings the NAK.
    waits.clear();
    rx.feed("temp=21.6\x02 ");
    QCOMPARE(waits.size(), 0);
    QCOMPARE(rx.take(), QByteArray());
    rx.expire();
    QCOMPARE(rx.take(), QByteArray(1, NAK));
    // The tick length is global, so the default is put back for the tests that follow.
    setTickLength(kDefaultTick);
  }

  // Only the batch's block 0 is answered with a 'C' when it comes again; block
  // 256 carries the same number after the wrap and gets a plain ACK.
  void repeatedBlock256() {
    EngineSide rx;
    const QByteArray block(1024, 'x');
    // 257 blocks are announced so that the file is still open when number 0 comes round again at
    // block 256.
    startReceiving(rx, QByteArray("big.bin\0", 8) + QByteArray::number(257 * 1024));
    for (int n = 1; n <= 256; ++n)
      rx.feed(ymodemFrame(quint8(n), block, 1024));
    QCOMPARE(rx.take(), QByteArray(256, ACK));
    rx.feed(ymodemFrame(0, block, 1024)); // block 256 again: our ACK was lost
    QCOMPARE(rx.take(), QByteArray(1, ACK));
    // Block 257 carries number 1. It is accepted as new data, which shows that the repeat did not
    // move the expected number.
    rx.feed(ymodemFrame(1, block, 1024) + EOT + EOT + block0(""));
    QCOMPARE(rx.finishes, QList<int>{ecOK});
    QCOMPARE(readFile(QDir(m_to).filePath(QStringLiteral("BIG.BIN"))).size(), 257 * 1024);
  }

  // A stray byte (a CR on the line) before the EOT of a complete file does not
  // cost the sender a wait: the EOT is answered at once.
  void strayByteBeforeEot() {
    EngineSide rx;
    startReceiving(rx, QByteArray("n.txt\0"
                                  "6",
                                  7));
    rx.feed(ymodemFrame(1, "hello!", 128));
    QCOMPARE(rx.take(), QByteArray(1, ACK));
    // The 6 announced bytes are all there, which is what lets the receiver believe an EOT that
    // follows noise.
    rx.feed(QByteArray("\r") + EOT);
    QCOMPARE(rx.take(), QByteArray(1, NAK)); // the first EOT, as ever
    rx.feed(QByteArray(1, EOT));
    QCOMPARE(rx.take(), QByteArray("\x06"
                                   "C"));
    // A file still short: the same EOT after noise is noise.
    EngineSide short_;
    // 600 bytes are announced and none have come, so the file cannot be at its end.
    startReceiving(short_, QByteArray("m.txt\0"
                                      "600",
                                      9));
    short_.feed(QByteArray("\r") + EOT);
    QCOMPARE(short_.take(), QByteArray());
  }

  // A name longer than the file system takes is refused with block 0, before
  // any data comes.
  void overLongNameRefusedAtOnce() {
    EngineSide rx;
    rx.engine.startReceive(m_to);
    // Built as a 1024-byte frame since 300 letters do not fit the small block. The name exceeds
    // the 255 bytes that common file systems allow for one entry.
    rx.feed(ymodemFrame(0, QByteArray(300, 'n') + '\0' + "5", 1024));
    QCOMPARE(rx.errors, QList<int>{ecFileRejected});
    QCOMPARE(rx.finishes, QList<int>{ecFileRejected});
    QVERIFY(QDir(m_to).entryList(QDir::Files | QDir::Hidden).isEmpty());
  }

  void senderThatFloods() {
    // All blocks at once, without waiting for a single ACK.
    const QByteArray content = randomBytes(50 * 1024 - 7, 50);
    EngineSide rx;
    startReceiving(rx, "flood.bin" + QByteArray(1, '\0') + QByteArray::number(content.size()));
    QByteArray all;
    for (int block = 0; block * 1024 < content.size(); ++block)
      all += ymodemFrame(quint8(block + 1), content.mid(block * 1024, 1024), 1024);
    rx.feed(all + EOT + EOT + block0(""));
    QCOMPARE(rx.finishes, QList<int>{ecOK});
    // 50 data blocks, block 0, the second EOT and the closing block 0 make 53. The count uses
    // `allOut` because startReceiving() has already taken the answer to block 0.
    QCOMPARE(rx.allOut.count(ACK), 50 + 1 + 1 + 1);
    QCOMPARE(readFile(QDir(m_to).filePath(QStringLiteral("FLOOD.BIN"))), content);
  }

  void fileThatCannotBeWritten() {
    // A file size limit makes the disk refuse the second block.
    struct rlimit old {};
    QVERIFY(getrlimit(RLIMIT_FSIZE, &old) == 0);
    struct rlimit limit = old;
    // The first block ends at 1024 and fits; the second would reach 2048 and crosses the limit.
    // Only the soft limit is lowered, so it can be raised again without privileges.
    limit.rlim_cur = 1500;
    // By default SIGXFSZ kills the process. Ignored, it lets the write fail with an error that the
    // engine can report.
    std::signal(SIGXFSZ, SIG_IGN);
    QVERIFY(setrlimit(RLIMIT_FSIZE, &limit) == 0);
    EngineSide rx;
    rx.cancelOnError = true;
    startReceiving(rx, QByteArray("big.log\0"
                                  "4000",
                                  12));
    rx.feed(ymodemFrame(1, QByteArray(1024, 'b'), 1024) +
            ymodemFrame(2, QByteArray(1024, 'b'), 1024));
    // The limit holds for the whole process, so it is lifted before the checks: a failed QCOMPARE
    // returns at once and would leave it in force.
    setrlimit(RLIMIT_FSIZE, &old);
    QCOMPARE(rx.finishes, QList<int>{ecCantWriteFile});
    QCOMPARE(ProtocolEndText(rx.finishes.first()), QStringLiteral("Cant write file"));
    QVERIFY(!QFileInfo::exists(QDir(m_to).filePath(QStringLiteral("BIG.LOG"))));
  }

  void receiverFailures_data() {
    QTest::addColumn<QByteArray>("afterBlock0");
    QTest::addColumn<int>("end");
    QTest::newRow("peer cancels") << QByteArray("\x18\x18") << int(ecProtocolAbort);
    // After block 1 the receiver expects 2. A second 1 would pass as a repeat, but 3 means that
    // data is lost for good.
    QTest::newRow("block out of sequence") << ymodemFrame(3, "x", 128) << int(ecSequenceError);
  }
  void receiverFailures() {
    QFETCH(QByteArray, afterBlock0);
    QFETCH(int, end);
    EngineSide rx;
    rx.cancelOnError = true;
    startReceiving(rx, QByteArray("part.bin\0"
                                  "5000",
                                  13));
    rx.feed(ymodemFrame(1, QByteArray(1024, 'p'), 1024));
    // It grows beside its final name until it is whole.
    QCOMPARE(QDir(m_to).entryList(QDir::Files | QDir::Hidden).size(), 1);
    QVERIFY(!QFileInfo::exists(QDir(m_to).filePath(QStringLiteral("PART.BIN"))));
    rx.take();
    rx.feed(afterBlock0);
    QCOMPARE(rx.errors, QList<int>{end});
    // The session's cancel inside the error sends the cancel sequence, and the
    // end still carries the error's own code.
    QCOMPARE(rx.finishes, QList<int>{end});
    // Two CANs, then two backspaces. endsWith() leaves room for anything sent ahead of them.
    QVERIFY(rx.take().endsWith(QByteArray("\x18\x18\b\b")));
    // A file broken off is not left behind.
    QCOMPARE(QDir(m_to).entryList(QDir::Files | QDir::Hidden), QStringList());
  }

  void tooManyBadBlocks() {
    EngineSide rx;
    startReceiving(rx, QByteArray("part.bin\0"
                                  "5000",
                                  13));
    QByteArray bad = ymodemFrame(1, "x", 128);
    bad[5] = '!';
    // Each round is one damaged block and the quiet wait after it. The last round ends the receive
    // instead of asking again, hence one NAK fewer than kMaxErrors.
    for (int i = 0; i < YmodemEngine::kMaxErrors; ++i) {
      QVERIFY(rx.finishes.isEmpty());
      rx.feed(bad);
      rx.expire();
    }
    QCOMPARE(rx.finishes, QList<int>{ecTooManyErrors});
    QCOMPARE(rx.allOut.count(NAK), YmodemEngine::kMaxErrors - 1);
  }

  // A block on a slow line arrives over a longer time than one wait: each
  // piece restarts the wait, so only a quiet line ends it.
  void waitRunsBetweenTheBytesOfABlock() {
    EngineSide rx;
    startReceiving(rx, QByteArray("slow.bin\0"
                                  "1024",
                                  13));
    const QByteArray content = randomBytes(1024, 77);
    const QByteArray frame = ymodemFrame(1, content, 1024);
    for (qsizetype at = 0; at < frame.size(); at += 100) {
      // Reset so that the comparison below proves this very piece asked for a new wait. The 1029
      // bytes come in eleven pieces, the last of 29.
      rx.pendingWait = 0;
      rx.feed(frame.mid(at, 100));
      QCOMPARE(rx.pendingWait, YmodemEngine::kHandshakeWaitTicks);
      // No answer may come before the frame is complete. On the last piece the first condition is
      // true and take() is not run, so the ACK stays for the check after the loop.
      QVERIFY(at + 100 >= frame.size() || rx.take().isEmpty());
    }
    QCOMPARE(rx.take(), QByteArray(1, ACK));
    // A line that stalls half way through a block is still caught.
    rx.feed(ymodemFrame(2, "more", 1024).left(500));
    // 500 of 1029 bytes have arrived. The wait that runs out costs a NAK, not the transfer.
    rx.expire();
    QCOMPARE(rx.take(), QByteArray(1, NAK));
    QVERIFY(rx.finishes.isEmpty());
  }

  // The tail of a block the line delivered after our answer is noise: the EOT
  // and CAN bytes in it neither end the file nor the transfer.
  void controlBytesInABlockTail_data() {
    QTest::addColumn<QByteArray>("tail");
    QTest::newRow("two EOTs") << QByteArray("data\x04\x04more\x04\x04");
    QTest::newRow("two CANs") << QByteArray("data\x18\x18more\x18\x18");
    QTest::newRow("EOTs in block 0's state") << QByteArray("x\x04\x04\x04");
  }
  void controlBytesInABlockTail() {
    QFETCH(QByteArray, tail);
    // The row's name picks the state: either in the middle of the file, or after its end with the
    // next block 0 awaited.
    const bool afterFile = QByteArray(QTest::currentDataTag()).contains("block 0");
    const QByteArray content = randomBytes(1024, 5);
    EngineSide rx;
    startReceiving(rx, QByteArray("t.bin\0"
                                  "1024",
                                  10));
    if (afterFile) {
      rx.feed(ymodemFrame(1, content, 1024) + EOT + EOT);
      QCOMPARE(rx.take(), QByteArray("\x06\x15\x06"
                                     "C"));
    }
    rx.feed(tail);
    QVERIFY(rx.finishes.isEmpty());
    QCOMPARE(rx.take(), QByteArray());
    if (!afterFile) {
      // The block sent again in full is still accepted, so the noise has not upset the search for
      // the next frame.
      rx.feed(ymodemFrame(1, content, 1024) + EOT + EOT);
      QCOMPARE(rx.take(), QByteArray("\x06\x15\x06"
                                     "C"));
    }
    rx.feed(block0(""));
    QCOMPARE(rx.finishes, QList<int>{ecOK});
    QCOMPARE(readFile(QDir(m_to).filePath(QStringLiteral("T.BIN"))), content);
  }

  // Until the new copy is whole the old one stays; a failure leaves it as it
  // was and nothing beside it.
  void failedReceiveKeepsTheOldFile_data() {
    QTest::addColumn<bool>("cancelled");
    QTest::newRow("sender gone") << false;
    QTest::newRow("cancelled") << true;
  }
  void failedReceiveKeepsTheOldFile() {
    QFETCH(bool, cancelled);
    const QString stored = QDir(m_to).filePath(QStringLiteral("DATA.LOG"));
    writeFile(stored, "old copy");
    EngineSide rx;
    startReceiving(rx, QByteArray("data.log\0"
                                  "3000",
                                  13));
    rx.feed(ymodemFrame(1, QByteArray(1024, 'n'), 1024));
    QCOMPARE(readFile(stored), QByteArray("old copy"));
    if (cancelled) {
      rx.engine.cancel();
    } else {
      // Runs out one wait after another until the receiver gives up. The check on pendingWait
      // stops the loop if no wait is pending, where it would otherwise spin forever.
      while (rx.finishes.isEmpty() && rx.pendingWait > 0)
        rx.expire();
    }
    QCOMPARE(rx.finishes, QList<int>{cancelled ? int(ecCancelRequested) : int(ecTimeout)});
    QCOMPARE(readFile(stored), QByteArray("old copy"));
    QCOMPARE(QDir(m_to).entryList(QDir::Files | QDir::Hidden), QStringList{"DATA.LOG"});
  }

  void noSenderTimesOut() {
    EngineSide rx;
    rx.engine.startReceive(m_to);
    QCOMPARE(rx.pendingWait, YmodemEngine::kHandshakeWaitTicks);
    // kHandshakeRetries waits may run out with the receive still alive; the one after the loop
    // ends it. The literal "CCCC" below depends on that count and has to change with it.
    for (int retry = 0; retry < YmodemEngine::kHandshakeRetries; ++retry) {
      rx.expire();
      QVERIFY(rx.finishes.isEmpty());
      QCOMPARE(rx.pendingWait, YmodemEngine::kHandshakeWaitTicks);
    }
    rx.expire();
    QCOMPARE(rx.allOut, QByteArray("CCCC"));
    QCOMPARE(rx.finishes, QList<int>{ecTimeout});
    QCOMPARE(ProtocolEndText(rx.finishes.first()), QStringLiteral("Fatal time out"));
  }

  void noReceiverTimesOut() {
    EngineSide tx;
    tx.engine.startTransmit(writeSource(QStringLiteral("a"), "a"));
    // One pass more than kHandshakeRetries, because the first wait is not a retry. A sender has
    // nothing to repeat before the receiver asks, so it stays silent throughout.
    for (int wait = 0; wait <= YmodemEngine::kHandshakeRetries; ++wait) {
      QVERIFY(tx.finishes.isEmpty());
      QCOMPARE(tx.pendingWait, YmodemEngine::kHandshakeWaitTicks);
      tx.expire();
    }
    QCOMPARE(tx.finishes, QList<int>{ecTimeout});
    QVERIFY(tx.allOut.isEmpty());
  }

  void senderEndOfFile_data() {
    QTest::addColumn<QByteArray>("eotReplies");
    QTest::addColumn<QByteArray>("eotsSent");
    QTest::addColumn<bool>("lastAckLost");
    QTest::newRow("first EOT taken") << QByteArray("\x06") << QByteArray("\x04") << false;
    QTest::newRow("first EOT refused") << QByteArray("\x15\x06") << QByteArray("\x04\x04") << false;
    QTest::newRow("goodbye lost") << QByteArray("\x06") << QByteArray("\x04") << true;
  }
  void senderEndOfFile() {
    QFETCH(QByteArray, eotReplies);
    QFETCH(QByteArray, eotsSent);
    QFETCH(bool, lastAckLost);
    EngineSide tx;
    tx.engine.startTransmit(writeSource(QStringLiteral("e"), "e"));
    tx.feed("C");
    tx.expire();
    // The ACK takes block 0 and the 'C' asks for the data, again after a settle pause. Block 1 is
    // 1029 bytes although the file holds a single byte.
    tx.feed(QByteArray(1, ACK) + 'C');
    tx.expire();
    QCOMPARE(tx.take().size(), 133 + 1029);
    tx.feed(QByteArray(1, ACK));
    QByteArray eots;
    // What the sender has put out is collected before each reply, so a NAK shows up as one more
    // EOT and the final ACK adds none.
    for (char reply : eotReplies) {
      eots += tx.take();
      tx.feed(QByteArray(1, reply));
    }
    QCOMPARE(eots, eotsSent);
    tx.feed("C");
    tx.expire();
    QCOMPARE(tx.take(), ymodemFrame(0, {}, 128));
    QCOMPARE(tx.pendingWait, YmodemEngine::kBatchEndTicks);
    // By now the file itself has been acknowledged, so silence after the closing block still
    // counts as success.
    if (lastAckLost)
      tx.expire();
    else
      tx.feed(QByteArray(1, ACK));
    QCOMPARE(tx.finishes, QList<int>{ecOK});
  }

  void senderResendsOnNak() {
    EngineSide tx;
    tx.engine.startTransmit(writeSource(QStringLiteral("r"), QByteArray(2000, 'r')));
    tx.feed("C");
    tx.expire();
    tx.feed(QByteArray(1, ACK) + 'C');
    tx.expire();
    // Skips the 133 bytes of block 0, leaving the frame of block 1 to compare the repeats with.
    const QByteArray first = tx.take().mid(133);
    // Replies that came with the NAK cannot be for the block it asked again.
    tx.feed(QByteArray(1, NAK) + ACK + ACK);
    QCOMPARE(tx.take(), first);
    // A receiver that missed the first block asks with 'C' again.
    tx.feed("C");
    QCOMPARE(tx.take(), first);
    tx.feed(QByteArray(1, ACK));
    // One ACK leads to block 2 with the remaining 976 bytes, so neither the surplus ACKs nor the
    // repeats moved the sender on.
    QCOMPARE(tx.take(), ymodemFrame(2, QByteArray(2000 - 1024, 'r'), 1024));
  }

  void senderFailures_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("end");
    QTest::newRow("no file named") << QStringLiteral("*.*") << int(ecNoSearchMask);
    QTest::newRow("empty") << QString() << int(ecNoSearchMask);
    // init() has made the folder "from", so only the file is missing here; in the next row the
    // folder is missing too.
    QTest::newRow("missing file") << QStringLiteral("from/none.bin") << int(ecNoMatchingFiles);
    QTest::newRow("missing folder") << QStringLiteral("nowhere/x.bin") << int(ecDirNotFound);
  }
  void senderFailures() {
    QFETCH(QString, path);
    QFETCH(int, end);
    EngineSide tx;
    // Paths with a slash are placed under the temporary folder; the mask and the empty string must
    // reach the engine unchanged.
    tx.engine.startTransmit(path.contains('/') ? m_dir.filePath(path) : path);
    QCOMPARE(tx.errors, QList<int>{end});
    QCOMPARE(tx.finishes, QList<int>{end});
    QVERIFY(!tx.engine.inProgress());
  }

  // A file that fails part way is reported when the block it spoiled is due,
  // with the system's own text, after every good byte before it went out.
  void readErrorWhenItsBlockIsDue() {
    EngineSideOf<FailingReadEngine> tx;
    tx.engine.failAt = 20 * 1024; // four blocks into the second read-ahead
    tx.engine.startTransmit(writeSource(QStringLiteral("r"), randomBytes(40 * 1024, 7)));
    tx.feed("C");
    tx.expire();
    tx.feed(QByteArray(1, ACK) + 'C');
    tx.expire();
    // The bool counts as 1: anything beyond the 133 bytes of block 0 means that block 1 went out
    // too.
    int blocks = int(tx.take().size() > 133); // block 0 and block 1
    // The bound of 100 ends the loop if the read error is never reported; the 40 KiB file has just
    // 40 blocks.
    while (tx.finishes.isEmpty() && blocks < 100) {
      tx.feed(QByteArray(1, ACK));
      blocks += int(tx.take().size() == 1029);
    }
    // 20 KiB of readable data is exactly 20 blocks of 1024, and the ACK for the last of them
    // brings the error.
    QCOMPARE(blocks, 20);
    QCOMPARE(tx.finishes, QList<int>{systemErrorEnd(EIO)});
    QCOMPARE(ProtocolEndText(tx.finishes.first()), QStringLiteral("Input/output error"));
  }

  void peerCancelsSend() {
    EngineSide tx;
    tx.engine.startTransmit(writeSource(QStringLiteral("c"), QByteArray(5000, 'c')));
    tx.feed("C");
    tx.expire();
    tx.feed(QByteArray(1, ACK) + 'C');
    tx.expire();
    // The two CANs are separated by another byte, and a cancel takes two in a row.
    tx.feed(QByteArray(1, CAN) + 'x' + CAN); // a lone CAN is noise
    QVERIFY(tx.finishes.isEmpty());
    tx.feed(QByteArray(2, CAN));
    QCOMPARE(tx.finishes, QList<int>{ecProtocolAbort});
  }

  void cancel_data() {
    QTest::addColumn<bool>("sending");
    QTest::newRow("send") << true;
    QTest::newRow("receive") << false;
  }
  void cancel() {
    QFETCH(bool, sending);
    EngineSide side;
    if (sending) {
      side.engine.startTransmit(writeSource(QStringLiteral("k"), QByteArray(5000, 'k')));
      // The settle pause after this 'C' is still pending when cancel() comes, so the check on
      // pendingWait shows that the wait is withdrawn.
      side.feed("C");
    } else {
      startReceiving(side, QByteArray("k\0"
                                      "5000",
                                      7));
    }
    side.take();
    side.engine.cancel();
    QCOMPARE(side.take(), QByteArray("\x18\x18\b\b"));
    QCOMPARE(side.finishes, QList<int>{ecCancelRequested});
    // A cancel asked for on this side is an end but not an error, so protocolError() stays silent.
    QVERIFY(side.errors.isEmpty());
    QCOMPARE(side.pendingWait, 0);
    QCOMPARE(QFileInfo::exists(QDir(m_to).filePath(QStringLiteral("K"))), false);
  }

  void existingFileOverwritten() {
    const QString stored = QDir(m_to).filePath(QStringLiteral("OLD.TXT"));
    // The old file is much longer than the new one, so overwriting in place without cutting it
    // would leave a visible tail.
    writeFile(stored, QByteArray(5000, 'o'));
    EngineSide tx, rx;
    rx.engine.startReceive(m_to);
    tx.engine.startTransmit(writeSource(QStringLiteral("old.txt"), "new"));
    runPair(tx, rx);
    QCOMPARE(rx.finishes, QList<int>{ecOK});
    QCOMPARE(readFile(stored), QByteArray("new"));
  }

  void linkInPlaceOfTheFileRefused() {
    const QString outside = m_dir.filePath(QStringLiteral("outside.txt"));
    writeFile(outside, "keep");
    // A link under the very name the received file would get. Following it would write outside the
    // destination folder, so the receive is refused and the target must keep its text.
    QVERIFY(QFile::link(outside, QDir(m_to).filePath(QStringLiteral("EVIL.TXT"))));
    EngineSide rx;
    rx.engine.startReceive(m_to);
    rx.feed(block0(QByteArray("evil.txt\0"
                              "3",
                              10)));
    QCOMPARE(rx.finishes, QList<int>{ecFileRejected});
    QCOMPARE(readFile(outside), QByteArray("keep"));
  }

  void missingDestinationFolder() {
    EngineSide rx;
    // The folder is named but not created; the receiver reports that instead of making it.
    rx.engine.startReceive(m_dir.filePath(QStringLiteral("gone")));
    rx.feed(block0(QByteArray("a.txt\0"
                              "3",
                              7)));
    QCOMPARE(rx.finishes, QList<int>{ecPathNotFound});
    QCOMPARE(ProtocolEndText(ecPathNotFound), QStringLiteral("Path not found"));
  }

  void endTexts_data() {
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    // The codes are written as numbers to pin their values as well as their texts.
    QTest::newRow("-6005") << -6005 << QStringLiteral("Cancel requested");
    QTest::newRow("-6014") << -6014 << QStringLiteral("Aborting due to carrier loss");
    QTest::newRow("-6016") << -6016 << QStringLiteral("Protocol aborted");
    QTest::newRow("-103") << -103 << QStringLiteral("File/device not open");
    QTest::newRow("-101") << -101 << QStringLiteral("Disk is full");
    QTest::newRow("-5") << -5 << QStringLiteral("File access denied");
    // System errors are passed on as the negated errno, so -28 is ENOSPC and its text comes from
    // the system.
    QTest::newRow("system: ENOSPC") << -28 << QStringLiteral("No space left on device");
  }
  void endTexts() {
    QFETCH(int, code);
    QFETCH(QString, text);
    QCOMPARE(ProtocolEndText(code), text);
  }
};

// The engine needs no window, so the tests run on a plain QCoreApplication without a display.
QTEST_GUILESS_MAIN(TestYmodemEngine)
#include "tst_ymodem_engine.moc"
