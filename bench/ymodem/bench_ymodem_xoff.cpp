// YMODEM send to the logger simulator over a slow serial line that the logger
// paces with XON/XOFF, as one with a small input buffer does: the simulator
// reads at baud / 10 bytes a second and stops the program's output whenever
// more than a few hundred bytes wait. The time from the start to the success
// is set against the line's own limit, the bytes the data direction carries
// at baud / 10 bytes a second; the simulator's rb adds about 3 s of fixed
// waits of its own, shown beside it.
//
//   build/bench_ymodem_xoff [bytes] [baud]      (default 20480 at 1200)
#include "comms/port.h"
#include "ymodem/protocol.h"

#include "comtable.h"
#include "loggersim.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <cstdio>

using namespace qrl;

namespace {

// What the data direction carries for one file: block 0 (128 bytes framed),
// the 1024-byte blocks, two EOTs and the closing block 0.
qint64 wireBytes(qsizetype size) { return 133 + (size + 1023) / 1024 * 1029 + 2 + 133; }

double loadAverage() {
  QFile file("/proc/loadavg");
  return file.open(QIODevice::ReadOnly) ? file.readAll().split(' ').first().toDouble() : -1;
}

bool waitForText(TApdWinsockPort &port, const QByteArray &text, int ms) {
  const quint16 handle = port.AddDataTrigger(text, false);
  QSignalSpy triggered(&port, &TApdWinsockPort::OnTrigger);
  const bool seen = triggered.wait(ms);
  port.RemoveTrigger(handle);
  return seen;
}

} // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  const qsizetype size = argc > 1 ? QByteArray(argv[1]).toLongLong() : 20480;
  const int baud = argc > 2 ? atoi(argv[2]) : 1200;
  qputenv("QRL_BUILD_DIR", QRL_BUILD_DIR);
  QTemporaryDir home;
  qputenv("XDG_CONFIG_HOME", home.filePath("config").toLocal8Bit());
  std::printf("load average at start: %.2f\n", loadAverage());

  QByteArray content(size, Qt::Uninitialized);
  for (qsizetype i = 0; i < size; ++i)
    content[i] = char((i * 131 + i / 251) & 0xFF); // every byte value, XON and XOFF too
  const QString file = home.filePath("paced.bin");
  QFile out(file);
  if (!out.open(QIODevice::WriteOnly) || out.write(content) != size)
    return 1;
  out.close();

  QProcess sim;
  const QString store = home.filePath("store");
  const QByteArray ready =
      launchLoggerSim(sim, {"--pty", "--baud", QString::number(baud), "--xoff", "--store", store});
  if (!ready.startsWith("pty ") || !mapComPort(1, QString::fromLatin1(ready.mid(4)))) {
    std::fprintf(stderr, "the logger simulator did not start\n");
    return 1;
  }
  TApdWinsockPort port;
  port.Baud = baud;
  port.swFlowOptions = SWFlowOptions::swfBoth;
  port.Open(true);
  if (!waitForText(port, "Running", 15000)) {
    std::fprintf(stderr, "no banner from the simulator\n");
    return 1;
  }
  port.PutString("RB\r");
  if (!waitForText(port, "start sending now", 15000)) {
    std::fprintf(stderr, "the simulator did not start its receiver\n");
    return 1;
  }
  TApdProtocol protocol(&port);
  QSignalSpy finished(&protocol, &TApdProtocol::OnProtocolFinish);
  QElapsedTimer clock;
  clock.start();
  protocol.FileMask = file;
  protocol.StartTransmit();
  const double limit = wireBytes(size) * 10.0 / baud;
  if (!finished.wait(int(limit * 3000) + 60000) || finished.first().first().toInt() != ecOK) {
    std::fprintf(stderr, "the send did not succeed (%d)\n",
                 finished.isEmpty() ? -1 : finished.first().first().toInt());
    return 1;
  }
  const double seconds = clock.nsecsElapsed() / 1e9;
  QFile stored(QDir(store).filePath("paced.bin"));
  QElapsedTimer settle;
  settle.start();
  while (stored.size() != size && settle.elapsed() < 10000)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  const bool equal = stored.open(QIODevice::ReadOnly) && stored.readAll() == content;
  stopLoggerSim(sim);
  std::printf("YMODEM send of %lld bytes at %d baud with XON/XOFF: %.2f s, byte-equal: %s\n",
              static_cast<long long>(size), baud, seconds, equal ? "yes" : "NO");
  std::printf("  line limit %.2f s (%lld bytes at %d B/s): %.1f %% of the line; "
              "without rb's 3 s of fixed waits: %.1f %%\n",
              limit, static_cast<long long>(wireBytes(size)), baud / 10, 100.0 * limit / seconds,
              100.0 * limit / std::max(seconds - 3.0, limit));
  std::printf("load average at end: %.2f\n", loadAverage());
  return equal ? 0 : 1;
}
