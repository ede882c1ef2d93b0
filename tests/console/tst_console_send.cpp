#include "comms/port.h"
#include "console/heldinput.h"
#include "console/pacedsender.h"
#include "console/sendbytes.h"
#include "console/sendhistory.h"
#include "platform/errors.h"

#include "comtable.h"
#include "ptypair.h"
#include "testfiles.h"

#include <QDir>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <mutex>
#include <thread>

using namespace qrl;
using namespace std::chrono_literals;
using qrl::test::PtyPair;

namespace {

// One clock for the sender's side and the far end's thread.
qint64 steadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What this process has read so far, by the kernel's count.
qint64 bytesReadByProcess() {
  QFile io(QStringLiteral("/proc/self/io"));
  if (!io.open(QIODevice::ReadOnly))
    return -1;
  for (const QByteArray &line : io.readAll().split('\n'))
    if (line.startsWith("rchar:"))
      return line.mid(6).trimmed().toLongLong();
  return -1;
}

// Files this process writes stop at `bytes`, as on a full disk, while it lives.
class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &m_before);
    m_signal = std::signal(SIGXFSZ, SIG_IGN); // the write fails instead
    rlimit limited = m_before;
    limited.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &m_before);
    std::signal(SIGXFSZ, m_signal);
  }

private:
  rlimit m_before{};
  void (*m_signal)(int) = nullptr;
};

int modeOf(const QString &path) {
  struct stat info {};
  return stat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

// The far end of a serial line: a thread notes when each byte arrives, so the
// pace is measured where the logger would see it.
class FarEnd {
public:
  struct Arrival {
    char byte;
    qint64 atUs;
  };
  explicit FarEnd(const QString &device) {
    m_fd = ::open(QFile::encodeName(device).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios tio{};
    if (m_fd >= 0 && ::tcgetattr(m_fd, &tio) == 0) {
      ::cfmakeraw(&tio);
      ::tcsetattr(m_fd, TCSANOW, &tio);
    }
    m_thread = std::thread([this] { run(); });
  }
  ~FarEnd() {
    m_stop = true;
    m_thread.join();
    if (m_fd >= 0)
      ::close(m_fd);
  }
  bool isOpen() const { return m_fd >= 0; }
  QList<Arrival> arrivals() {
    std::lock_guard lock(m_mutex);
    return m_arrivals;
  }
  QByteArray bytes() {
    QByteArray out;
    for (const Arrival &a : arrivals())
      out.append(a.byte);
    return out;
  }

private:
  void run() {
    while (!m_stop) {
      pollfd p{m_fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0)
        continue;
      char chunk[4096];
      const ssize_t n = ::read(m_fd, chunk, sizeof chunk);
      const qint64 now = steadyUs();
      std::lock_guard lock(m_mutex);
      for (ssize_t i = 0; i < n; ++i)
        m_arrivals.append({chunk[i], now});
    }
  }
  int m_fd = -1;
  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;
  QList<Arrival> m_arrivals;
  std::thread m_thread;
};

// A port that takes everything at once and keeps it, with a way to fail.
struct FakePort {
  QByteArray sent;
  QList<QByteArray> pieces;
  bool closed = false;
  PacedSender::SendFunction send() {
    return [this](const QByteArray &bytes) {
      if (closed)
        throw UserError(QStringLiteral("The port is not open"));
      sent += bytes;
      pieces << bytes;
    };
  }
  PacedSender::QueuedFunction queued() {
    return [] { return qint64(0); };
  }
  PacedSender::DropFunction drop() {
    return [] { return qint64(0); };
  }
};

// A line the test models: each byte takes `byteUs` to leave, none leaves
// before `heldUntilUs`, and the far end has a byte once it has left.
struct FakeLine {
  struct Byte {
    char byte;
    qint64 leftAtUs;
  };
  qint64 byteUs = 0;
  qint64 heldUntilUs = 0;
  QList<Byte> handed;
  int handedWhileWaiting = 0; // pieces handed over while bytes still waited

  PacedSender::SendFunction send() {
    return [this](const QByteArray &bytes) {
      const qint64 now = steadyUs();
      if (queuedAt(now) > 0)
        ++handedWhileWaiting;
      for (const char byte : bytes) {
        const qint64 start =
            std::max({now, heldUntilUs, handed.isEmpty() ? 0 : handed.last().leftAtUs});
        handed.append({byte, start + byteUs});
      }
    };
  }
  qint64 queuedAt(qint64 nowUs) const {
    return std::count_if(handed.begin(), handed.end(),
                         [nowUs](const Byte &b) { return b.leftAtUs > nowUs; });
  }
  PacedSender::QueuedFunction queued() {
    return [this] { return queuedAt(steadyUs()); };
  }
  PacedSender::DropFunction drop() {
    return [this] {
      const qint64 waiting = queuedAt(steadyUs());
      handed.resize(handed.size() - waiting);
      return waiting;
    };
  }
  QByteArray sent() const {
    QByteArray out;
    for (const Byte &b : handed)
      out.append(b.byte);
    return out;
  }
  // When the last of the first `count` bytes left.
  qint64 leftAtUs(qsizetype count) const { return handed.at(count - 1).leftAtUs; }
};

Pacing paced(std::chrono::milliseconds charDelay, std::chrono::milliseconds lineDelay = 0ms,
             const QByteArray &waitFor = {}, std::chrono::milliseconds timeout = 5000ms) {
  Pacing p;
  p.charDelay = charDelay;
  p.lineDelay = lineDelay;
  p.waitFor = waitFor;
  p.waitTimeout = timeout;
  return p;
}

} // namespace

// What the send line and the paced sender put on the wire, and when.
class TestConsoleSend : public QObject {
  Q_OBJECT
private slots:
  void hexPairs_data();
  void hexPairs();
  void lineEnds();
  void historyOrderAndLimit();
  void historyBrowsing();
  void historyFileIsTheOwners();
  void historyFileLineEnds_data();
  void historyFileLineEnds();
  void historyReadsOnlyTheNewestLines();
  void historyFailedSaveKeepsTheOldFile();
  void pacingStoredOnlyWhenChanged();
  void preparedLineEnds_data();
  void preparedLineEnds();
  void largeTextGoesInPieces();
  void waitForPromptHonoured();
  void promptTimeoutNamesTheLine();
  void abortStopsAtOnce();
  void failedSendEnds();
  void spacingAtTheFarEnd_data();
  void spacingAtTheFarEnd();
  void echoIsNotTheAnswer_data();
  void echoIsNotTheAnswer();
  void nothingBeforeTheLineLeftAnswers();
  void promptTimeoutCountsFromTheLineLeaving();
  void heldLineEndsThePromptWait();
  void characterDelayOnAHeldLine();
  void abortSaysWhereItStopped_data();
  void abortSaysWhereItStopped();
  void heldInputGoesAsThePortTakesIt();
};

void TestConsoleSend::hexPairs_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<QByteArray>("bytes");
  QTest::addColumn<bool>("ok");
  QTest::newRow("blanks") << "01 A5 04" << QByteArray("\x01\xA5\x04", 3) << true;
  QTest::newRow("no blanks, lower case") << "01a504" << QByteArray("\x01\xA5\x04", 3) << true;
  QTest::newRow("blanks inside pairs, tabs") << " 0 1\ta5  " << QByteArray("\x01\xA5", 2) << true;
  QTest::newRow("NUL and FF") << "00ff" << QByteArray("\x00\xFF", 2) << true;
  QTest::newRow("empty") << "" << QByteArray() << true;
  QTest::newRow("odd digit count") << "01 A5 4" << QByteArray() << false;
  QTest::newRow("not a digit") << "01 G5" << QByteArray() << false;
  QTest::newRow("0x prefix") << "0x01" << QByteArray() << false;
}

void TestConsoleSend::hexPairs() {
  QFETCH(QString, text);
  QFETCH(QByteArray, bytes);
  QFETCH(bool, ok);
  const HexParse parse = parseHexPairs(text);
  QCOMPARE(parse.ok(), ok);
  QCOMPARE(parse.bytes, bytes);
  QCOMPARE(parse.error.isEmpty(), ok);
}

void TestConsoleSend::lineEnds() {
  const QList<std::pair<LineEnd, QByteArray>> ends = {
      {LineEnd::None, ""}, {LineEnd::CR, "\r"}, {LineEnd::LF, "\n"}, {LineEnd::CRLF, "\r\n"}};
  for (const auto &[end, bytes] : ends) {
    QCOMPARE(lineEndBytes(end), bytes);
    QCOMPARE(lineEndFromKey(lineEndKey(end)), end);
  }
  QCOMPARE(lineEndFromKey(""), LineEnd::CR);
  QCOMPARE(lineEndFromKey("crlf"), LineEnd::CRLF);
  QCOMPARE(lineEndFromKey("bogus"), LineEnd::CR);
}

void TestConsoleSend::historyOrderAndLimit() {
  SendHistory history;
  history.add("status");
  history.add("status"); // a repeat of the one before: kept once
  history.add("");       // Enter alone
  history.add("dir");
  history.add("status"); // not a repeat of the one before
  QCOMPARE(history.lines(), QStringList({"status", "dir", "status"}));
  for (int i = 0; i < SendHistory::kMaxLines; ++i)
    history.add(QStringLiteral("line %1").arg(i));
  QCOMPARE(history.lines().size(), SendHistory::kMaxLines);
  QCOMPARE(history.lines().first(), "line 0");
  QCOMPARE(history.lines().last(), QStringLiteral("line %1").arg(SendHistory::kMaxLines - 1));
}

void TestConsoleSend::historyBrowsing() {
  SendHistory history;
  QCOMPARE(history.older("typed"), "typed"); // nothing to recall
  for (const char *line : {"one", "two", "three"})
    history.add(line);
  QCOMPARE(history.newer("typed"), "typed"); // not browsing: Down keeps the line
  QCOMPARE(history.older("half"), "three");
  QCOMPARE(history.older("three"), "two");
  QCOMPARE(history.older("two"), "one");
  QCOMPARE(history.older("one"), "one"); // stays on the oldest
  QCOMPARE(history.newer("one"), "two");
  QCOMPARE(history.newer("two"), "three");
  QCOMPARE(history.newer("three"), "half"); // back to what was being typed
  QVERIFY(!history.browsing());
}

void TestConsoleSend::historyFileIsTheOwners() {
  QTemporaryDir dir;
  const QString path = dir.filePath("site.history");
  SendHistory history;
  history.add("PASSWORD secret");
  history.add("dir");
  QString error;
  QVERIFY(history.save(path, error));
  QCOMPARE(modeOf(path), 0600);
  QCOMPARE(readFile(path), QByteArray("PASSWORD secret\ndir\n"));
  // Lines sent before the session had its file follow those of the file.
  SendHistory later;
  later.add("early");
  later.load(path);
  QCOMPARE(later.lines(), QStringList({"PASSWORD secret", "dir", "early"}));
  // A file made readable by its owner's choice keeps that mode.
  QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                          QFileDevice::ReadGroup));
  QVERIFY(later.save(path, error));
  QCOMPARE(modeOf(path), 0640);
  QVERIFY(!later.save(dir.filePath("missing/folder/x.history"), error));
  QVERIFY2(error.contains("missing/folder"), qPrintable(error));
}

void TestConsoleSend::historyFileLineEnds_data() {
  QTest::addColumn<QByteArray>("file");
  QTest::newRow("LF") << QByteArray("PASSWORD 1234\ndir\n");
  QTest::newRow("CR LF") << QByteArray("PASSWORD 1234\r\ndir\r\n");
  QTest::newRow("CR") << QByteArray("PASSWORD 1234\rdir\r");
  QTest::newRow("no end, blank lines") << QByteArray("\r\nPASSWORD 1234\r\n\r\ndir");
}

// A file edited elsewhere is read as ours: no line ends in what is recalled.
void TestConsoleSend::historyFileLineEnds() {
  QFETCH(QByteArray, file);
  QTemporaryDir dir;
  const QString path = dir.filePath("site.history");
  QVERIFY(writeFile(path, file));
  SendHistory history;
  history.load(path);
  QCOMPARE(history.lines(), QStringList({"PASSWORD 1234", "dir"}));
}

// A file grown huge gives its newest lines for the cost of reading those.
void TestConsoleSend::historyReadsOnlyTheNewestLines() {
  QTemporaryDir dir;
  const QString path = dir.filePath("site.history");
  QFile file(path);
  QVERIFY(file.open(QIODevice::WriteOnly));
  QVERIFY(file.resize(64 * 1024 * 1024)); // a hole: nothing written, all of it read back
  QVERIFY(file.seek(file.size()));
  QStringList written;
  for (int i = 0; i < 150; ++i)
    written << QStringLiteral("line %1").arg(i);
  file.write(written.join('\n').toUtf8() + '\n');
  file.close();
  const qint64 before = bytesReadByProcess();
  QVERIFY(before >= 0);
  SendHistory history;
  history.load(path);
  const qint64 read = bytesReadByProcess() - before;
  QCOMPARE(history.lines(), written.mid(150 - SendHistory::kMaxLines));
  QVERIFY2(read < 2 * 1024 * 1024, qPrintable(QString::number(read)));
}

// A disk that fills up leaves the history as it was, and says why.
void TestConsoleSend::historyFailedSaveKeepsTheOldFile() {
  QTemporaryDir dir;
  const QString path = dir.filePath("site.history");
  const QByteArray old = "PASSWORD 1234\ndir\n";
  QVERIFY(writeFile(path, old));
  SendHistory history;
  history.load(path);
  for (int i = 0; i < SendHistory::kMaxLines; ++i)
    history.add(QStringLiteral("a line long enough to fill the disk %1").arg(i));
  QString error;
  {
    FileSizeLimit full(1000);
    QVERIFY(!history.save(path, error));
  }
  QCOMPARE(readFile(path), old);
  QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"site.history"});
  QVERIFY2(error.contains(path) && error.contains(QString::fromLocal8Bit(std::strerror(EFBIG))),
           qPrintable(error));
}

void TestConsoleSend::pacingStoredOnlyWhenChanged() {
  Configuration configuration;
  Pacing().store(configuration);
  QVERIFY(configuration.isEmpty());
  QCOMPARE(Pacing::fromConfiguration(configuration), Pacing());
  Pacing chosen = paced(12ms, 250ms, "> ", 900ms);
  chosen.lineEndsAsCr = true;
  chosen.store(configuration);
  QCOMPARE(configuration.text(),
           "PACECHAR=12\r\nPACELINE=250\r\nPACEWAIT=> \r\nPACETIMEOUT=900\r\nPACECR=1\r\n");
  QCOMPARE(Pacing::fromConfiguration(configuration), chosen);
  // A hand-edited file cannot ask for more than the dialog allows.
  configuration.setText("PACECHAR=99999\r\nPACELINE=-5\r\nPACETIMEOUT=1\r\n");
  const Pacing read = Pacing::fromConfiguration(configuration);
  QCOMPARE(read.charDelay, Pacing::kMaxCharDelay);
  QCOMPARE(read.lineDelay, 0ms);
  QCOMPARE(read.waitTimeout, Pacing::kMinWaitTimeout);
}

void TestConsoleSend::preparedLineEnds_data() {
  QTest::addColumn<bool>("asCr");
  QTest::addColumn<QByteArray>("text");
  QTest::addColumn<QByteArray>("sent");
  QTest::newRow("as they are") << false << QByteArray("a\r\nb\nc\rd") << QByteArray("a\r\nb\nc\rd");
  QTest::newRow("as CR") << true << QByteArray("a\r\nb\nc\rd\n") << QByteArray("a\rb\rc\rd\r");
  QTest::newRow("LF CR as CR") << true << QByteArray("a\n\rb") << QByteArray("a\r\rb");
}

void TestConsoleSend::preparedLineEnds() {
  QFETCH(bool, asCr);
  QFETCH(QByteArray, text);
  QFETCH(QByteArray, sent);
  FakePort port;
  PacedSender sender(port.send(), port.queued(), port.drop());
  QSignalSpy finished(&sender, &PacedSender::finished);
  Pacing pacing;
  pacing.lineEndsAsCr = asCr;
  sender.start(text, pacing);
  QVERIFY(finished.wait(2000));
  QCOMPARE(finished.first().first().value<PacedSender::Result>(), PacedSender::Result::Done);
  QCOMPARE(port.sent, sent);
}

// No delays: the text goes as fast as the port takes it, in pieces no larger
// than the port may hold ahead, whatever its length.
void TestConsoleSend::largeTextGoesInPieces() {
  QByteArray text;
  for (int i = 0; text.size() < 100 * 1024; ++i)
    text += QByteArray::number(i) + "=" + QByteArray(40, char('a' + i % 26)) + "\r\n";
  FakePort port;
  qint64 inPort = 0;
  // A port that passes on 700 bytes at each look: the sender waits for room.
  PacedSender sender(
      [&](const QByteArray &bytes) {
        port.send()(bytes);
        inPort += bytes.size();
      },
      [&] {
        inPort = std::max<qint64>(0, inPort - 700);
        return inPort;
      },
      port.drop());
  QSignalSpy finished(&sender, &PacedSender::finished);
  sender.start(text, Pacing());
  QVERIFY(finished.wait(20000));
  QCOMPARE(port.sent, text);
  QCOMPARE(sender.sentBytes(), text.size());
  for (const QByteArray &piece : port.pieces)
    QVERIFY(piece.size() <= PacedSender::kAheadBytes);
}

void TestConsoleSend::waitForPromptHonoured() {
  FakePort port;
  PacedSender sender(port.send(), port.queued(), port.drop());
  QSignalSpy finished(&sender, &PacedSender::finished);
  sender.start("SITE=N\r\nRATE=5\r\n", paced(0ms, 0ms, "> "));
  QTRY_COMPARE_WITH_TIMEOUT(port.sent, QByteArray("SITE=N\r\n"), 2000);
  QTest::qWait(100);
  QCOMPARE(port.sent, QByteArray("SITE=N\r\n")); // nothing more before the prompt
  QVERIFY(sender.waitingForPrompt());
  sender.receive("SITE=N\r\nOK\r\n>"); // the echo, then the prompt split across deliveries
  QTest::qWait(50);
  QCOMPARE(port.sent, QByteArray("SITE=N\r\n"));
  sender.receive(" ");
  QTRY_COMPARE_WITH_TIMEOUT(port.sent, QByteArray("SITE=N\r\nRATE=5\r\n"), 2000);
  QVERIFY(finished.isEmpty()); // the last line's prompt is waited for too
  sender.receive("OK\r\n> ");
  QCOMPARE(finished.size(), 1);
  QCOMPARE(finished.first().first().value<PacedSender::Result>(), PacedSender::Result::Done);
}

void TestConsoleSend::promptTimeoutNamesTheLine() {
  FakePort port;
  PacedSender sender(port.send(), port.queued(), port.drop());
  QSignalSpy finished(&sender, &PacedSender::finished);
  sender.start("a\nb\nc\n", paced(0ms, 0ms, "> ", 200ms));
  QTRY_COMPARE_WITH_TIMEOUT(port.sent, QByteArray("a\n"), 2000);
  sender.receive("> ");
  QVERIFY(finished.wait(2000));
  QCOMPARE(port.sent, QByteArray("a\nb\n"));
  QCOMPARE(finished.first().at(0).value<PacedSender::Result>(), PacedSender::Result::PromptMissed);
  const QString message = finished.first().at(1).toString();
  QVERIFY2(message.contains("after line 2") && message.contains("\"> \"") &&
               message.contains("200 ms"),
           qPrintable(message));
  QTest::qWait(100);
  QCOMPARE(port.sent, QByteArray("a\nb\n"));
}

void TestConsoleSend::abortStopsAtOnce() {
  FakePort port;
  PacedSender sender(port.send(), port.queued(), port.drop());
  QSignalSpy finished(&sender, &PacedSender::finished);
  sender.start(QByteArray(200, 'x'), paced(5ms));
  QTRY_VERIFY_WITH_TIMEOUT(port.sent.size() >= 10, 5000);
  sender.abort();
  const qsizetype atAbort = port.sent.size();
  QCOMPARE(finished.size(), 1);
  QCOMPARE(finished.first().first().value<PacedSender::Result>(), PacedSender::Result::Aborted);
  QTest::qWait(100);
  QCOMPARE(port.sent.size(), atAbort);
  QVERIFY(!sender.running());
}

void TestConsoleSend::failedSendEnds() {
  FakePort port;
  PacedSender sender(port.send(), port.queued(), port.drop());
  QSignalSpy finished(&sender, &PacedSender::finished);
  sender.start("abcdef", paced(5ms));
  QTRY_VERIFY_WITH_TIMEOUT(!port.sent.isEmpty(), 2000);
  port.closed = true;
  QVERIFY(finished.wait(2000));
  QCOMPARE(finished.first().at(0).value<PacedSender::Result>(), PacedSender::Result::SendFailed);
  QCOMPARE(finished.first().at(1).toString(), "The port is not open");
}

void TestConsoleSend::spacingAtTheFarEnd_data() {
  QTest::addColumn<int>("charMs");
  QTest::addColumn<int>("lineMs");
  QTest::newRow("character delay") << 15 << 0;
  QTest::newRow("line delay only") << 0 << 120;
  QTest::newRow("both") << 10 << 80;
}

// Each byte is handed to the port no sooner than asked after the one before.
// Where the logger would see them, on a pty pair, socat wakes late now and
// then on a busy machine and delivers two bytes together, so a single gap there
// may be short; but no byte ever arrives before the start of the send plus the
// delays of the bytes before it: the text never runs ahead of its pace.
void TestConsoleSend::spacingAtTheFarEnd() {
  QFETCH(int, charMs);
  QFETCH(int, lineMs);
  QTemporaryDir home;
  qputenv("XDG_CONFIG_HOME", home.path().toLocal8Bit());
  PtyPair pty(home.path());
  QVERIFY(pty.start());
  QVERIFY(mapComPort(1, pty.a()));
  FarEnd far(pty.b());
  QVERIFY(far.isOpen());
  TApdWinsockPort port;
  port.ComNumber = 1;
  port.Baud = 115200;
  port.Open(true);
  QList<qint64> handedUs; // when each piece was handed to the port
  PacedSender sender(
      [&](const QByteArray &bytes) {
        handedUs << steadyUs();
        port.PutString(bytes);
        port.ProcessCommunications();
      },
      [&] { return port.queuedBytes(); }, [&] { return port.FlushOutBuffer(); });
  QSignalSpy finished(&sender, &PacedSender::finished);
  const QByteArray text = "AB=1\r\nCDE=2\r\nF=3\r\n";
  sender.start(text, paced(std::chrono::milliseconds(charMs), std::chrono::milliseconds(lineMs)));
  QVERIFY(finished.wait(10000));
  QTRY_COMPARE_WITH_TIMEOUT(far.bytes(), text, 2000);

  // The pause each byte (each line, without a character delay) waits after the one before.
  QList<qint64> wantedUs;
  for (qsizetype i = 1; i < text.size(); ++i) {
    const bool afterLineEnd = text.at(i - 1) == '\n';
    if (charMs > 0 || afterLineEnd)
      wantedUs << (charMs + (afterLineEnd ? lineMs : 0)) * 1000;
  }
  QCOMPARE(handedUs.size(), wantedUs.size() + 1);
  for (int i = 1; i < handedUs.size(); ++i)
    QVERIFY2(handedUs[i] - handedUs[i - 1] >= wantedUs[i - 1],
             qPrintable(QStringLiteral("piece %1 handed %2 us after the one before, %3 us asked")
                            .arg(i)
                            .arg(handedUs[i] - handedUs[i - 1])
                            .arg(wantedUs[i - 1])));

  const QList<FarEnd::Arrival> arrivals = far.arrivals();
  qint64 least = 0;
  for (int i = 1; i < arrivals.size(); ++i) {
    const bool afterLineEnd = text.at(i - 1) == '\n';
    least += (charMs + (afterLineEnd ? lineMs : 0)) * 1000;
    const qint64 sinceFirstUs = arrivals[i].atUs - handedUs.first();
    QVERIFY2(sinceFirstUs >= least,
             qPrintable(QStringLiteral("byte %1 arrived %2 us after the start, %3 us asked")
                            .arg(i)
                            .arg(sinceFirstUs)
                            .arg(least)));
  }
}

void TestConsoleSend::echoIsNotTheAnswer_data() {
  QTest::addColumn<QByteArrayList>("deliveries");
  QTest::addColumn<bool>("answered");
  const QByteArray echo = "BROKER_01=mqtt.example.com:1883\r\n";
  QTest::newRow("echo whole") << QByteArrayList{echo} << false;
  QTest::newRow("echo in pieces") << QByteArrayList{"BRO", "KER_01=mq", "tt.example.com:1883\r\n"}
                                  << false;
  QTest::newRow("the last answer's end, then the echo") << QByteArrayList{"\r\n> ", echo} << false;
  QTest::newRow("echo, then the answer") << QByteArrayList{echo, "OK\r\n"} << true;
  QTest::newRow("echo and answer at once") << QByteArrayList{echo + "OK\r\n"} << true;
  QTest::newRow("no echo, the answer") << QByteArrayList{"OK\r\n"} << true;
  QTest::newRow("no echo, the answer split") << QByteArrayList{"\r\nO", "K"} << true;
}

// A console that echoes sends "BROKER" back before its answer; the wait for
// "OK" must not end on it, whether it echoes or not.
void TestConsoleSend::echoIsNotTheAnswer() {
  QFETCH(QByteArrayList, deliveries);
  QFETCH(bool, answered);
  FakePort port;
  PacedSender sender(port.send(), port.queued(), port.drop());
  const QByteArray line1 = "BROKER_01=mqtt.example.com:1883\r\n";
  sender.start(line1 + "BROKER_02=mqtt.example.com:1883\r\n", paced(0ms, 0ms, "OK"));
  QTRY_COMPARE_WITH_TIMEOUT(port.sent, line1, 2000);
  QTRY_VERIFY_WITH_TIMEOUT(sender.waitingForPrompt(), 2000);
  for (const QByteArray &bytes : deliveries)
    sender.receive(bytes);
  QTest::qWait(50);
  QCOMPARE(port.sent.size() > line1.size(), answered);
}

// What arrives while the line is still on its way cannot be the logger's
// answer to it: the logger has not taken the line yet.
void TestConsoleSend::nothingBeforeTheLineLeftAnswers() {
  FakeLine line;
  line.heldUntilUs = steadyUs() + 300'000;
  PacedSender sender(line.send(), line.queued(), line.drop());
  sender.start("A=1\r\nB=2\r\n", paced(0ms, 0ms, "OK"));
  QTRY_COMPARE_WITH_TIMEOUT(line.sent(), QByteArray("A=1\r\n"), 2000);
  sender.receive("OK\r\n"); // the logger's own chatter
  QTest::qWait(400);
  QCOMPARE(line.sent(), QByteArray("A=1\r\n"));
  sender.receive("A=1\r\nOK\r\n");
  QTRY_COMPARE_WITH_TIMEOUT(line.sent(), QByteArray("A=1\r\nB=2\r\n"), 2000);
}

// On a line taking 20 ms a byte, line 1 leaves 340 ms after it was handed
// over; a 250 ms wait counts from then, so an answer 30 ms later is in time.
void TestConsoleSend::promptTimeoutCountsFromTheLineLeaving() {
  FakeLine line;
  line.byteUs = 20'000;
  PacedSender sender(line.send(), line.queued(), line.drop());
  QSignalSpy finished(&sender, &PacedSender::finished);
  const QByteArray text = "SITE=NORTH_RIDGE\r\nRATE=5\r\n";
  sender.start(text, paced(0ms, 0ms, "OK", 250ms));
  for (const qsizetype lineBytes : {18, 26}) {
    QTRY_COMPARE_WITH_TIMEOUT(line.sent().size(), lineBytes, 2000);
    const qint64 answerAtUs = line.leftAtUs(lineBytes) + 30'000;
    while (steadyUs() < answerAtUs && finished.isEmpty())
      QTest::qWait(5);
    QVERIFY2(finished.isEmpty(), qPrintable(finished.value(0).value(1).toString()));
    sender.receive("\r\nOK\r\n");
  }
  QCOMPARE(finished.size(), 1);
  QCOMPARE(finished.first().first().value<PacedSender::Result>(), PacedSender::Result::Done);
}

void TestConsoleSend::heldLineEndsThePromptWait() {
  FakeLine line;
  line.heldUntilUs = std::numeric_limits<qint64>::max() / 2;
  PacedSender sender(line.send(), line.queued(), line.drop());
  QSignalSpy finished(&sender, &PacedSender::finished);
  sender.start("A=1\r\nB=2\r\n", paced(0ms, 0ms, "OK", 200ms));
  QVERIFY(finished.wait(3000));
  QCOMPARE(finished.first().first().value<PacedSender::Result>(),
           PacedSender::Result::PromptMissed);
  const QString message = finished.first().at(1).toString();
  QVERIFY2(message.contains("took nothing for 200 ms") && message.contains("5 bytes"),
           qPrintable(message));
}

// A line held for a second and then moving again at 1 ms a byte: with a
// character delay, each byte still reaches the far end no sooner than the
// delay after the one before, because none was let wait behind another.
void TestConsoleSend::characterDelayOnAHeldLine() {
  FakeLine line;
  line.byteUs = 1000;
  line.heldUntilUs = steadyUs() + 1'000'000;
  PacedSender sender(line.send(), line.queued(), line.drop());
  QSignalSpy finished(&sender, &PacedSender::finished);
  const QByteArray text = "SITE=N\r\nRATE=5\r\nMODE=2\r\n";
  sender.start(text, paced(20ms));
  QVERIFY(finished.wait(10000));
  QCOMPARE(line.sent(), text);
  QCOMPARE(line.handedWhileWaiting, 0);
  for (qsizetype i = 1; i < line.handed.size(); ++i) {
    const qint64 gapUs = line.handed[i].leftAtUs - line.handed[i - 1].leftAtUs;
    QVERIFY2(
        gapUs >= 20'000,
        qPrintable(QStringLiteral("byte %1 left %2 us after the one before").arg(i).arg(gapUs)));
  }
}

void TestConsoleSend::abortSaysWhereItStopped_data() {
  QTest::addColumn<int>("abortAt"); // bytes handed over when Abort comes
  QTest::addColumn<int>("byteUs");
  QTest::addColumn<QString>("said");
  QTest::addColumn<bool>("inLine");
  QTest::addColumn<QByteArray>("gone"); // what the line keeps
  QTest::newRow("in line 2") << 8 << 0 << "in line 2 of 3, which was cut after 2 of its 8 bytes"
                             << true << QByteArray("AB=1\r\nCD");
  QTest::newRow("between lines") << 6 << 0 << "after line 1 of 3" << false
                                 << QByteArray("AB=1\r\n");
  QTest::newRow("the byte on its way is dropped")
      << 7 << 500'000 << "after line 1 of 3" << false << QByteArray("AB=1\r\n");
  QTest::newRow("nothing gone yet")
      << 1 << 500'000 << "before line 1 of 3" << false << QByteArray();
}

void TestConsoleSend::abortSaysWhereItStopped() {
  QFETCH(int, abortAt);
  QFETCH(int, byteUs);
  QFETCH(QString, said);
  QFETCH(bool, inLine);
  QFETCH(QByteArray, gone);
  FakeLine line;
  if (abortAt == 1)
    line.byteUs = byteUs;
  PacedSender sender(line.send(), line.queued(), line.drop());
  QSignalSpy finished(&sender, &PacedSender::finished);
  connect(&sender, &PacedSender::progressed, &sender, [&](qint64 sent) {
    if (sent == abortAt - 1)
      line.byteUs = byteUs; // the byte Abort finds on its way
    if (sent == abortAt)
      sender.abort();
  });
  sender.start("AB=1\r\nCDEF=2\r\nG=3", paced(1ms));
  QVERIFY(finished.wait(5000));
  QCOMPARE(finished.first().first().value<PacedSender::Result>(), PacedSender::Result::Aborted);
  const QString message = finished.first().at(1).toString();
  QVERIFY2(message.contains(said), qPrintable(message));
  QCOMPARE(sender.stoppedInLine(), inLine);
  QCOMPARE(line.sent(), gone);
}

// Held input larger than the port's room goes in order, in pieces; a piece's
// own step runs once all of it has gone; a pause holds the rest; a port that
// refuses drops what is left and says so.
void TestConsoleSend::heldInputGoesAsThePortTakesIt() {
  QByteArray sent;
  qint64 room = 0;
  bool closed = false;
  HeldInput held(
      [&](const QByteArray &bytes) {
        if (closed)
          throw UserError(QStringLiteral("The port is not open"));
        sent += bytes;
        room -= bytes.size();
      },
      [&] { return room; });
  QSignalSpy failed(&held, &HeldInput::failed);
  QStringList done;
  held.hold("Z", [&] { done << "Z"; });
  held.hold(QByteArray(8000, 'B'), [&] { done << "paste"; });
  held.hold("cmd\r", [&] { done << "cmd"; });
  room = 3000;
  held.release();
  QCOMPARE(sent, "Z" + QByteArray(2999, 'B'));
  QCOMPARE(done, QStringList({"Z"}));
  room = 6000;
  QTRY_COMPARE_WITH_TIMEOUT(done, QStringList({"Z", "paste", "cmd"}), 2000);
  QCOMPARE(sent, "Z" + QByteArray(8000, 'B') + "cmd\r");
  QVERIFY(held.isEmpty());

  room = 0;
  held.hold("more");
  held.release(); // no room yet: it waits for some
  held.pause();
  room = 100;
  QTest::qWait(50);
  QCOMPARE(held.byteCount(), 4); // paused, it stays held
  closed = true;
  held.release();
  QCOMPARE(failed.size(), 1);
  QCOMPARE(failed.first().at(1).toByteArray(), "more");
  QVERIFY(held.isEmpty());
}

QTEST_GUILESS_MAIN(TestConsoleSend)
#include "tst_console_send.moc"
