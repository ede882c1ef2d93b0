// YMODEM over socat pseudo-terminal pairs: our engine on the program's own
// port against lrzsz in both directions, and lrzsz against itself (sb -k to
// rb -y), with the waits at their real length. The three run in turn, ROUNDS
// times, so a machine busy with other work shows in every ratio alike; the load
// average is printed before and after. Peak memory is read after a 2 MB and
// after the last big transfer: a flat engine shows the same figure for both.
// Each transfer is timed until the receiver is done (rb has exited, or our
// receiver has ended). How much later our sender ended is printed beside it:
// rb often clears its last answer as it exits, and a sender then waits for it
// (ours the end-of-batch wait, 20 s; sb for minutes, which is why the
// reference's sender is not waited for).
//
//   build/bench_ymodem [megabytes] [rounds]      (default 5 MB, 3 rounds)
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
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <vector>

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
    if (fa.read(64 * 1024) != fb.read(64 * 1024))
      return false;
  return true;
}

struct Run {
  double seconds = -1; // until the receiver is done
  bool ok = false;
  double senderLater = 0; // how much longer our sender took to end
};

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
  // A loop that sleeps between events, as the program's own does: polling here
  // would take a core from the peer and socat on a small machine.
  QEventLoop loop;
  QObject::connect(&protocol, &TApdProtocol::OnProtocolFinish, &loop, &QEventLoop::quit);
  QObject::connect(peer.process(), &QProcess::finished, &loop, &QEventLoop::quit);
  bool timedOut = false;
  QTimer::singleShot(std::chrono::seconds{kMaxSeconds}, &loop, [&] {
    timedOut = true;
    loop.quit();
  });
  double ourEnd = -1, peerEnd = -1;
  while ((ourEnd < 0 || peerEnd < 0) && !timedOut) {
    if (!done || peer.running())
      loop.exec();
    const double now = clock.nsecsElapsed() / 1e9;
    if (done && ourEnd < 0)
      ourEnd = now;
    if (!peer.running() && peerEnd < 0)
      peerEnd = now;
  }
  Run run{sending ? peerEnd : ourEnd, end == ecOK && peer.exitCode() == 0};
  if (sending)
    run.senderLater = std::max(0.0, ourEnd - peerEnd);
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
  // sb may go on waiting for an answer rb cleared as it exited (minutes): the
  // file is delivered, so sb is stopped and that wait does not count.
  return {clock.nsecsElapsed() / 1e9, !receiver.running() && receiver.exitCode() == 0};
}

void printLoad(const char *when) {
  QFile file(QStringLiteral("/proc/loadavg"));
  file.open(QIODevice::ReadOnly);
  const QList<QByteArray> fields = file.readAll().split(' ');
  std::printf("load %s: %s\n", when, fields.mid(0, 3).join(' ').constData());
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Above 1: faster than sb -k to rb -y.
double speedRatio(const Run &reference, const Run &run) {
  return reference.seconds > 0 && run.seconds > 0 ? reference.seconds / run.seconds : 0;
}

} // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  const qint64 megabytes = argc > 1 ? QByteArray(argv[1]).toLongLong() : 5;
  const int rounds = argc > 2 ? std::max(1, QByteArray(argv[2]).toInt()) : 3;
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
  std::printf("YMODEM, %lld MB over socat pty pairs, 55 ms ticks, %d rounds, %d cores\n", megabytes,
              rounds, QThread::idealThreadCount());
  printLoad("before");
  std::vector<double> sendRatios, receiveRatios;
  bool allOk = true;
  for (int round = 1; round <= rounds; ++round) {
    QFile::remove(theirs + "/payload.bin");
    const Run reference = theirsOnly(home.path(), source, theirs);
    const bool referenceSame = sameFile(source, theirs + "/payload.bin");
    QFile::remove(theirs + "/payload.bin");
    const Run send = ours(home.path(), true, source, theirs, mine);
    const bool sendSame = sameFile(source, theirs + "/payload.bin");
    QFile::remove(mine + "/OUTGOING.BIN");
    const Run receive = ours(home.path(), false, "outgoing.bin", theirs, mine);
    const bool receiveSame = sameFile(source, mine + "/OUTGOING.BIN");
    const bool ok =
        reference.ok && referenceSame && send.ok && sendSame && receive.ok && receiveSame;
    allOk = allOk && ok;
    sendRatios.push_back(speedRatio(reference, send));
    receiveRatios.push_back(speedRatio(reference, receive));
    std::printf("round %d: sb -k -> rb -y %6.2f s   ours -> rb -y %6.2f s (%.2f, ours ended "
                "%.2f s later)   sb -k -> ours %6.2f s (%.2f)   %s\n",
                round, reference.seconds, send.seconds, sendRatios.back(), send.senderLater,
                receive.seconds, receiveRatios.back(), ok ? "files equal" : "FAILED");
    std::fflush(stdout);
  }
  printLoad("after");
  std::printf("median speed vs sb -k -> rb -y: send %.2f, receive %.2f\n", median(sendRatios),
              median(receiveRatios));
  std::printf("peak memory: %ld kB after 2 MB each way, %ld kB after %lld MB each way\n",
              afterSmall, peakRssKb(), megabytes);
  return allOk ? 0 : 1;
}
