// A 20 MB file by YMODEM over socat pseudo-terminal pairs: our engine on the
// program's own port against lrzsz in both directions, and lrzsz against
// itself (sb -k to rb -y) in the same run, with the waits at their real length.
// Peak memory is read after a 2 MB and after a 20 MB transfer: a flat engine
// shows the same figure for both.
//
//   build/bench_ymodem [megabytes]      (default 20)
#include "comms/port.h"
#include "comtable.h"
#include "lrzszpeer.h"
#include "ptypair.h"
#include "ymodem/protocol.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

#include <sys/resource.h>

#include <cstdio>

using namespace qrl;
using qrl::test::PtyPair;

namespace {

constexpr int kMaxSeconds = 1200;

long peakRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Written in pieces, so the file itself never sits in our memory.
void writeRandomFile(const QString &path, qint64 size) {
  QFile file(path);
  file.open(QIODevice::WriteOnly | QIODevice::Truncate);
  QByteArray piece(64 * 1024, Qt::Uninitialized);
  QRandomGenerator generator(20);
  for (qint64 left = size; left > 0; left -= piece.size()) {
    for (char &c : piece)
      c = char(generator.bounded(256));
    file.write(piece.constData(), std::min<qint64>(left, piece.size()));
  }
}

bool sameFile(const QString &a, const QString &b) {
  QFile fa(a), fb(b);
  if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly) || fa.size() != fb.size())
    return false;
  while (!fa.atEnd())
    if (fa.read(1 << 20) != fb.read(1 << 20))
      return false;
  return true;
}

struct Run {
  double seconds = -1;
  bool ok = false;
};

void waitForPeer(LrzszPeer &peer) {
  QDeadlineTimer deadline(std::chrono::seconds(30));
  while (peer.running() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
}

// Our side of the transfer on COM1 (pty a); lrzsz on pty b.
Run ours(const QString &home, bool sending, const QString &source, const QString &theirs,
         const QString &mine) {
  PtyPair pty(home);
  if (!pty.start())
    return {};
  mapComPort(1, pty.a());
  TApdWinsockPort port;
  port.Baud = 115200;
  port.Open(true);
  TApdProtocol protocol(&port);
  int end = 1;
  bool done = false;
  QObject::connect(&protocol, &TApdProtocol::OnProtocolFinish, [&](int code) {
    end = code;
    done = true;
  });
  LrzszPeer peer;
  QElapsedTimer clock;
  clock.start();
  if (sending) {
    peer.start("rb", {"-y"}, pty.b(), theirs);
    protocol.FileMask = source;
    protocol.StartTransmit();
  } else {
    protocol.DestinationDirectory = mine;
    protocol.StartReceive();
    peer.start("sb", {"-k", source}, pty.b(), theirs);
  }
  QDeadlineTimer deadline(std::chrono::seconds{kMaxSeconds});
  while (!done && !deadline.hasExpired())
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
  Run run{clock.nsecsElapsed() / 1e9, end == ecOK};
  waitForPeer(peer);
  return run;
}

// sb -k on pty a, rb -y on pty b.
Run theirsOnly(const QString &home, const QString &source, const QString &theirs) {
  PtyPair pty(home);
  if (!pty.start())
    return {};
  LrzszPeer sender, receiver;
  QElapsedTimer clock;
  clock.start();
  receiver.start("rb", {"-y"}, pty.b(), theirs);
  sender.start("sb", {"-k", source}, pty.a(), theirs);
  QDeadlineTimer deadline(std::chrono::seconds{kMaxSeconds});
  while (receiver.running() && !deadline.hasExpired()) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(1);
  }
  Run run{clock.nsecsElapsed() / 1e9, !receiver.running() && receiver.exitCode() == 0};
  waitForPeer(sender);
  return run;
}

void report(const char *what, const Run &run, qint64 size, const Run &reference) {
  const double mbps = run.seconds > 0 ? size / run.seconds / 1e6 : 0;
  std::printf("%-34s %8.2f s %8.2f MB/s  %s", what, run.seconds, mbps, run.ok ? "ok" : "FAILED");
  if (reference.seconds > 0 && run.seconds > 0)
    std::printf("   speed vs sb -k -> rb -y: %.2f", reference.seconds / run.seconds);
  std::printf("\n");
}

} // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  const qint64 megabytes = argc > 1 ? QByteArray(argv[1]).toLongLong() : 20;
  const qint64 size = megabytes * 1024 * 1024;
  QTemporaryDir home;
  qputenv("XDG_CONFIG_HOME", home.path().toLocal8Bit());
  const QString theirs = home.filePath("theirs"), mine = home.filePath("mine");
  QDir().mkpath(theirs);
  QDir().mkpath(mine);

  // Memory: a small transfer each way first, then the big ones.
  const QString small = home.filePath("small.bin");
  writeRandomFile(small, 2 * 1024 * 1024);
  ours(home.path(), true, small, theirs, mine);
  QFile::copy(small, theirs + "/small-theirs.bin");
  ours(home.path(), false, "small-theirs.bin", theirs, mine);
  const long afterSmall = peakRssKb();

  const QString source = home.filePath("payload.bin");
  writeRandomFile(source, size);
  QFile::copy(source, theirs + "/outgoing.bin");
  std::printf("YMODEM, %lld MB over socat pty pairs, 55 ms ticks\n", megabytes);
  const Run reference = theirsOnly(home.path(), source, theirs);
  QFile::rename(theirs + "/payload.bin", theirs + "/payload-theirs.bin");
  const Run send = ours(home.path(), true, source, theirs, mine);
  const Run receive = ours(home.path(), false, "outgoing.bin", theirs, mine);
  // Read before the comparisons below, which hold buffers of their own.
  const long afterBig = peakRssKb();
  const bool referenceSame = sameFile(source, theirs + "/payload-theirs.bin");
  const bool sendSame = sameFile(source, theirs + "/payload.bin");
  const bool receiveSame = sameFile(source, mine + "/OUTGOING.BIN");

  report("lrzsz sb -k -> rb -y", {reference.seconds, reference.ok && referenceSame}, size, {});
  report("ours send -> rb -y", {send.seconds, send.ok && sendSame}, size, reference);
  report("sb -k -> ours receive", {receive.seconds, receive.ok && receiveSame}, size, reference);
  std::printf("peak memory: %ld kB after 2 MB each way, %ld kB after %lld MB each way\n",
              afterSmall, afterBig, megabytes);
  return send.ok && receive.ok && sendSame && receiveSame ? 0 : 1;
}
