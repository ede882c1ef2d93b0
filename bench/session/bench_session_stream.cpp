// Whole-session figures: a connected session fed over loopback TCP (or, with
// --serial, a socat pty pair) renders, captures and logs with time stamps a
// large stream; how fast, how responsive the GUI thread stays, whether the
// capture equals what was sent and the log has a line for every line sent,
// and the process's peak memory. Then the GUI thread's CPU share for a steady
// 115200-baud stream.
//
//   bench_session_stream [MB=50] [SECONDS=5] [--serial]
#include "comms/port.h"
#include "platform/paths.h"
#include "session/childfrm.h"
#include "view/terminalwidget.h"

#include "comtable.h"
#include "fakehost.h"
#include "ptypair.h"
#include "sessions.h"

#include "loggerstream.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QTemporaryDir>
#include <QTimer>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

using namespace qrl;
using Clock = std::chrono::steady_clock;

namespace {

// A one-connection loopback server in its own thread, writing `data` paced by
// `bytesPerSecond` (0: as fast as the socket takes it); or, given a device,
// the same written to that end of a serial line.
class Sender {
public:
  Sender(QByteArray data, double bytesPerSecond, QString device = {})
      : m_data(std::move(data)), m_rate(bytesPerSecond), m_device(std::move(device)) {
    m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(m_listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&addr), &len);
    m_port = ntohs(addr.sin_port);
    ::listen(m_listener, 1);
    m_thread = std::thread([this] { run(); });
  }
  ~Sender() {
    m_thread.join();
    ::close(m_listener);
  }
  quint16 port() const { return m_port; }
  bool done() const { return m_done; }
  // Sending starts once the session captures, so the capture can hold every byte.
  void go() { m_go = true; }

private:
  void run() {
    const int peer = m_device.isEmpty()
                         ? ::accept(m_listener, nullptr, nullptr)
                         : ::open(QFile::encodeName(m_device).constData(), O_RDWR | O_NOCTTY);
    while (!m_go)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto start = Clock::now();
    qsizetype sent = 0;
    while (peer >= 0 && sent < m_data.size()) {
      qsizetype chunk = std::min<qsizetype>(64 * 1024, m_data.size() - sent);
      if (m_rate > 0) {
        const double due = std::chrono::duration<double>(Clock::now() - start).count() * m_rate;
        chunk = std::min<qsizetype>(chunk, qsizetype(due) - sent);
        if (chunk <= 0) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
      }
      const ssize_t n = ::write(peer, m_data.constData() + sent, size_t(chunk));
      if (n <= 0)
        break;
      sent += n;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (peer >= 0)
      ::close(peer);
    m_done = true;
  }

  QByteArray m_data;
  double m_rate;
  QString m_device;
  int m_listener = -1;
  quint16 m_port = 0;
  std::thread m_thread;
  std::atomic<bool> m_done{false};
  std::atomic<bool> m_go{false};
};

double threadCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Resident memory now, in bytes.
qint64 residentBytes() {
  QFile statm("/proc/self/statm");
  if (!statm.open(QIODevice::ReadOnly))
    return 0;
  return statm.readAll().split(' ').value(1).toLongLong() * sysconf(_SC_PAGESIZE);
}

// Counts the paints a widget receives.
class PaintCount : public QObject {
public:
  int paints = 0;
  bool eventFilter(QObject *, QEvent *event) override {
    paints += event->type() == QEvent::Paint;
    return false;
  }
};

struct Run {
  int paints = 0;
  double seconds = 0;
  double cpuSeconds = 0;
  qint64 worstGapMs = 0;
  bool captureEqual = false;
  qsizetype logLines = 0;
  qint64 memoryGrowth = 0; // resident memory at its highest, over what it was at the start
};

Run streamThroughSession(const QByteArray &data, double rate, const QString &folder, bool serial) {
  test::PtyPair pty(folder);
  if (serial && (!pty.start() || !mapComPort(1, pty.a())))
    return {};
  Sender sender(data, rate, serial ? pty.b() : QString());
  writeFile(folder + "/bench.zvc", serial
                                       ? QByteArray("TYPE=COM\r\nCOMPORT=1\r\nBAUDRATE=115200\r\n")
                                       : tcpConfig(sender.port()));
  QFile::remove(folder + "/bench.TXT");
  QFile::remove(folder + "/bench.log");

  TChildFrm session(nullptr, folder + "/bench.zvc");
  session.resize(658, 545);
  session.show();
  session.FormCreate();
  QElapsedTimer wait;
  wait.start();
  while (!session.portOpen() || !session.terminalActive()) {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    if (wait.elapsed() > 5000)
      return {};
  }
  while (!session.StatusLab->text().endsWith("[CONNECTED]") && wait.elapsed() < 5000)
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  session.StartCapture();
  session.SetTimeLog(true);

  // A 10 ms heartbeat: the longest gap between its ticks is how long the GUI
  // thread was unable to serve an event.
  qint64 worstGap = 0;
  QElapsedTimer beat;
  beat.start();
  QTimer heartbeat;
  heartbeat.setInterval(10);
  QObject::connect(&heartbeat, &QTimer::timeout,
                   [&] { worstGap = std::max(worstGap, beat.restart()); });
  // Only the full-speed run reports the longest wait: at line speed the
  // heartbeat's own wake-ups would be most of what is measured.
  if (rate == 0)
    heartbeat.start();

  const qint64 residentAtStart = residentBytes();
  qint64 residentPeak = residentAtStart;
  QTimer memoryProbe;
  QObject::connect(&memoryProbe, &QTimer::timeout,
                   [&] { residentPeak = std::max(residentPeak, residentBytes()); });
  memoryProbe.start(100);

  PaintCount paintCount;
  session.AdTerminal->viewport()->installEventFilter(&paintCount);
  const double cpuBefore = threadCpuSeconds();
  QElapsedTimer elapsed;
  elapsed.start();
  sender.go();
  const QString capturePath = folder + "/bench.TXT";
  // Wait in a real event loop: a polling loop would itself burn the CPU we measure.
  QEventLoop loop;
  QTimer check;
  QObject::connect(&check, &QTimer::timeout, [&] {
    if (QFileInfo(capturePath).size() >= data.size() || elapsed.elapsed() > 600000)
      loop.quit();
  });
  check.start(50);
  loop.exec();
  Run run;
  run.seconds = elapsed.nsecsElapsed() / 1e9;
  run.cpuSeconds = threadCpuSeconds() - cpuBefore;
  run.worstGapMs = worstGap;
  run.paints = paintCount.paints;
  run.memoryGrowth = residentPeak - residentAtStart;
  session.StopCapture();
  session.SetTimeLog(false);
  QFile log(folder + "/bench.log");
  log.open(QIODevice::ReadOnly);
  run.logLines = log.readAll().count('\n');
  QFile capture(capturePath);
  capture.open(QIODevice::ReadOnly);
  run.captureEqual = QCryptographicHash::hash(capture.readAll(), QCryptographicHash::Sha256) ==
                     QCryptographicHash::hash(data, QCryptographicHash::Sha256);
  while (!sender.done())
    QApplication::processEvents(QEventLoop::AllEvents, 20);
  return run;
}

} // namespace

int main(int argc, char **argv) {
  QApplication app(argc, argv);
  QTemporaryDir dir;
  FakeHost host;
  setProgramBase(dir.path() + "/bench");
  QStringList arguments = app.arguments().mid(1);
  const bool serial = arguments.removeAll("--serial") > 0;
  qputenv("XDG_CONFIG_HOME", dir.filePath("config").toLocal8Bit());
  const qsizetype megabytes = arguments.size() > 0 ? arguments[0].toLongLong() : 50;
  // Lines of 80 bytes (CR LF included): the log has one line each.
  auto linesIn = [](const QByteArray &data) { return data.count("\r\n"); };

  const Run fast = [&] {
    // Made and dropped here: only the session's own memory stays to be measured.
    const QByteArray bulk = makeLoggerStream<QByteArray>(megabytes * 1000 * 1000);
    Run run = streamThroughSession(bulk, 0, dir.path(), serial);
    std::printf("%lld MB over %s, rendered (text mode), captured and logged:\n",
                (long long)megabytes, serial ? "a socat pty pair" : "loopback TCP");
    std::printf("  %.1f MB/s (%.2f s), GUI thread CPU %.2f s, longest event wait %lld ms, "
                "capture %s, log lines %lld of %lld, memory grew by %.1f MB at most\n",
                bulk.size() / 1e6 / run.seconds, run.seconds, run.cpuSeconds,
                (long long)run.worstGapMs, run.captureEqual ? "equal to the bytes sent" : "DIFFERS",
                (long long)run.logLines, (long long)linesIn(bulk), run.memoryGrowth / 1e6);
    run.captureEqual = run.captureEqual && run.logLines == linesIn(bulk);
    return run;
  }();

  const double baud115200 = 11520; // bytes per second on an 8N1 line
  const int seconds = arguments.size() > 1 ? arguments[1].toInt() : 5;
  const QByteArray slow = makeLoggerStream<QByteArray>(qsizetype(baud115200 * seconds));
  const Run paced = streamThroughSession(slow, baud115200, dir.path(), serial);
  std::fflush(stdout);
  std::printf("115200-baud stream for %d s: GUI thread CPU %.3f s = %.2f%% of one core, "
              "%.0f terminal paints/s, capture %s, log lines %lld of %lld, memory grew by "
              "%.1f MB at most\n",
              seconds, paced.cpuSeconds, 100.0 * paced.cpuSeconds / paced.seconds,
              paced.paints / paced.seconds, paced.captureEqual ? "equal" : "DIFFERS",
              (long long)paced.logLines, (long long)linesIn(slow), paced.memoryGrowth / 1e6);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak memory (the whole process, the %lld MB test stream included while it ran): "
              "%.1f MB\n",
              (long long)megabytes, usage.ru_maxrss / 1024.0);
  return fast.captureEqual && paced.captureEqual && paced.logLines == linesIn(slow) ? 0 : 1;
}
