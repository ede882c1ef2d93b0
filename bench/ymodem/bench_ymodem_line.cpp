// YMODEM on slow lines: our receiver against lrzsz's sb -k and our sender
// against rb -y, each at the far end of a shaped line (qrl-line-shaper on a
// socat pty pair) at 1200 and 9600 baud, with the waits at their real length.
// Each transfer's time is set against the line's own limit: the bytes the
// data direction carries (block 0, the 1029-byte blocks, the EOTs and the
// closing block 0) at baud / 10 bytes per second.
//
//   build/bench_ymodem_line [rounds]      (default 1)
#include "comms/port.h"
#include "comtable.h"
#include "lrzszpeer.h"
#include "ptypair.h"
#include "ymodem/protocol.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

using namespace qrl;
using qrl::test::PtyPair;

namespace {

struct Run {
  double seconds = -1;
  bool ok = false;
};

QByteArray randomContent(qsizetype size) {
  QByteArray bytes(size, Qt::Uninitialized);
  QRandomGenerator generator(19);
  for (char &c : bytes)
    c = char(generator.bounded(256));
  return bytes;
}

// One transfer of `size` bytes at `baud`: we receive from sb, or send to rb.
Run transfer(const QString &home, int baud, qsizetype size, bool weReceive) {
  const QString ours = QDir(home).filePath("ours"), theirs = QDir(home).filePath("theirs");
  QDir(ours).removeRecursively();
  QDir(theirs).removeRecursively();
  QDir().mkpath(ours);
  QDir().mkpath(theirs);
  const QByteArray content = randomContent(size);
  {
    QFile file((weReceive ? theirs : ours) + "/line.bin");
    file.open(QIODevice::WriteOnly);
    file.write(content);
  }
  PtyPair pty(home);
  if (!pty.start() || !mapComPort(1, pty.a()))
    return {};
  TApdWinsockPort port;
  port.Baud = baud;
  port.Open(true);
  TApdProtocol protocol(&port);
  QSignalSpy finished(&protocol, &TApdProtocol::OnProtocolFinish);
  LrzszPeer peer;
  QElapsedTimer clock;
  if (weReceive) {
    peer.start("sb", {"-k", "line.bin"}, pty.b(), theirs, LrzszPeer::lineShape(baud));
    clock.start();
    protocol.DestinationDirectory = ours;
    protocol.StartReceive();
  } else {
    peer.start("rb", {"-y"}, pty.b(), theirs, LrzszPeer::lineShape(baud));
    clock.start();
    protocol.FileMask = ours + "/line.bin";
    protocol.StartTransmit();
  }
  const int limitMs = int(size * 10 * 1000 / baud) * 3 + 60000;
  if (!finished.wait(limitMs))
    return {};
  Run run;
  run.seconds = clock.nsecsElapsed() / 1e9;
  QFile result(weReceive ? ours + "/LINE.BIN" : theirs + "/line.bin");
  run.ok = finished.first().first().toInt() == ecOK && result.open(QIODevice::ReadOnly) &&
           result.readAll() == content;
  return run;
}

// What the data direction carries for one file of `size` bytes in 1024-byte
// blocks: block 0 (128), the blocks, two EOTs, the closing block 0.
qint64 wireBytes(qsizetype size) { return 133 + (size + 1023) / 1024 * 1029 + 2 + 133; }

double loadAverage() {
  QFile file("/proc/loadavg");
  return file.open(QIODevice::ReadOnly) ? file.readAll().split(' ').first().toDouble() : -1;
}

} // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 1;
  qputenv("QRL_BUILD_DIR", QRL_BUILD_DIR);
  QTemporaryDir home;
  qputenv("XDG_CONFIG_HOME", home.filePath("config").toLocal8Bit());
  std::printf("load average at start: %.2f\n", loadAverage());
  int failures = 0;
  for (const int baud : {1200, 9600}) {
    const qsizetype size = baud == 1200 ? 2048 : 16384;
    const double limit = wireBytes(size) * 10.0 / baud;
    for (const bool weReceive : {true, false}) {
      QList<double> times;
      for (int round = 0; round < rounds; ++round) {
        const Run run = transfer(home.path(), baud, size, weReceive);
        if (!run.ok) {
          ++failures;
          std::printf("  %s at %d baud: FAILED\n", weReceive ? "receive" : "send", baud);
          continue;
        }
        times << run.seconds;
      }
      if (times.isEmpty())
        continue;
      std::sort(times.begin(), times.end());
      const double median = times[times.size() / 2];
      std::printf("%-7s %5lld bytes at %4d baud: %6.2f s (median of %lld), line limit %6.2f s "
                  "(%lld bytes at %d B/s): %5.1f %% of the line\n",
                  weReceive ? "receive" : "send", static_cast<long long>(size), baud, median,
                  static_cast<long long>(times.size()), limit,
                  static_cast<long long>(wireBytes(size)), baud / 10, 100.0 * limit / median);
    }
  }
  std::printf("load average at end: %.2f\n", loadAverage());
  return failures == 0 ? 0 : 1;
}
