// A firmware upgrade of 500 KB (512,000 bytes) over loopback TCP to the logger
// simulator behind its relay, at the real tick: how close the paced sender
// comes to the 10,290 bytes per second its 100 ms pump allows, and that it
// never goes above it. With --baud N the same upgrade goes over the
// simulator's pseudo-terminal shaped as an N-baud serial line, and the figure is
// the bytes per second from request to final ACK against the line's N/10;
// --xoff has the simulator pace the line with XON/XOFF as a logger with a
// small input buffer does (the port then uses XON/XOFF too). Every run also
// gives the smallest and the median gap between two blocks.
// Usage: bench_upgrade [bytes] [--baud N [--xoff]]
#include "comms/port.h"
#include "logger/relaylink.h"
#include "maintenance/maintenanceexchange.h"

#include "comtable.h"
#include "loggersim.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>

using namespace qrl;
using Phase = MaintenanceExchange::Phase;

namespace {

constexpr double kPacedLimit = 10290.0; // 1029 bytes per 100 ms

// Runs the event loop until `done` or `ms` have passed.
bool waitUntil(const std::function<bool()> &done, int ms) {
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < ms)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
  return done();
}

bool writeFile(const QString &path, qsizetype size) {
  QByteArray bytes(size, Qt::Uninitialized);
  for (qsizetype i = 0; i < size; ++i)
    bytes[i] = char((i * 31 + i / 977) & 0xFF);
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(bytes) == size;
}

} // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  QStringList arguments = app.arguments().mid(1);
  int baud = 0;
  if (const qsizetype at = arguments.indexOf("--baud"); at >= 0 && at + 1 < arguments.size()) {
    baud = arguments[at + 1].toInt();
    arguments.remove(at, 2);
  }
  const bool xoff = arguments.removeAll("--xoff") > 0;
  const qsizetype size = !arguments.isEmpty() ? arguments[0].toLongLong() : 512000;
  qputenv("QRL_BUILD_DIR", QRL_BUILD_DIR);
  QTemporaryDir dir;
  qputenv("XDG_CONFIG_HOME", dir.filePath("config").toLocal8Bit());
  const QString firmware = dir.filePath("bench.bin");
  if (!writeFile(firmware, size))
    return 1;

  QProcess sim;
  TApdWinsockPort port;
  if (baud > 0) {
    QStringList simOptions{"--pty", "--baud", QString::number(baud), "--store",
                           dir.filePath("store")};
    if (xoff)
      simOptions << "--xoff";
    const QByteArray ready = launchLoggerSim(sim, simOptions);
    if (!ready.startsWith("pty ") || !mapComPort(1, QString::fromLatin1(ready.mid(4)))) {
      std::fprintf(stderr, "the logger simulator did not start\n");
      return 1;
    }
    port.Baud = baud;
    if (xoff)
      port.swFlowOptions = SWFlowOptions::swfBoth;
  } else {
    const quint16 simPort = startLoggerSim(sim, {"--store", dir.filePath("store")});
    if (simPort == 0) {
      std::fprintf(stderr, "the logger simulator did not start\n");
      return 1;
    }
    port.deviceLayer = DeviceLayer::dlWinsock;
    port.setWsAddress("127.0.0.1");
    port.setWsPort(QString::number(simPort));
  }
  bool linked = false;
  // A serial logger shows its banner once it sees a peer; a relay links first.
  const quint16 link = port.AddDataTrigger(baud > 0 ? "Running" : "LINK_ESTABLISHED", true);
  MaintenanceExchange exchange(&port);
  QObject::connect(&port, &TApdWinsockPort::OnTrigger, &exchange,
                   [&](TriggerKind kind, quint16 handle) {
                     if (handle == link)
                       linked = true;
                     else
                       exchange.handleTrigger(kind, handle);
                   });
  QObject::connect(&port, &TApdWinsockPort::OnWsConnect, &port,
                   [&] { port.PutString(buildLinkCommand("4711", "op", "pw")); });
  port.Open(true);
  if (!waitUntil([&] { return linked; }, 10000)) {
    std::fprintf(stderr, "no link to the simulator\n");
    return 1;
  }

  QElapsedTimer clock;
  qint64 requestAt = 0, sendingAt = -1, lastBlockAt = -1, finishedAt = -1;
  MaintenanceExchange::Result result{};
  QObject::connect(&exchange, &MaintenanceExchange::phaseChanged, [&](Phase phase) {
    if (phase == Phase::Sending)
      sendingAt = clock.nsecsElapsed();
    else if (phase == Phase::FinalReplyPending)
      lastBlockAt = clock.nsecsElapsed();
  });
  // When each block was queued: the pump's pacing, seen from outside.
  QList<qint64> blockAt;
  QObject::connect(&exchange, &MaintenanceExchange::progressed,
                   [&](int, int) { blockAt << clock.nsecsElapsed(); });
  QObject::connect(&exchange, &MaintenanceExchange::finished,
                   [&](MaintenanceExchange::Result r, const QString &message) {
                     if (r != MaintenanceExchange::Result::Succeeded)
                       std::fprintf(stderr, "%s\n", qPrintable(message));
                     result = r;
                     finishedAt = clock.nsecsElapsed();
                   });
  clock.start();
  exchange.start(MaintenanceKind::Firmware, firmware, "bench.bin");
  requestAt = clock.nsecsElapsed();
  const double lineRate = baud > 0 ? baud / 10.0 : kPacedLimit;
  const int limitMs = int(size / std::min(kPacedLimit, lineRate) * 1000 * 2) + 20000;
  if (!waitUntil([&] { return finishedAt >= 0; }, limitMs) ||
      result != MaintenanceExchange::Result::Succeeded) {
    std::fprintf(stderr, "the upgrade did not succeed\n");
    return 1;
  }
  stopLoggerSim(sim);

  QList<double> gapsMs;
  for (qsizetype i = 1; i < blockAt.size(); ++i)
    gapsMs << (blockAt[i] - blockAt[i - 1]) / 1e6;
  std::sort(gapsMs.begin(), gapsMs.end());
  auto printGaps = [&] {
    if (!gapsMs.isEmpty())
      std::printf("  gaps between blocks: smallest %.2f ms, median %.2f ms, largest %.2f ms\n",
                  gapsMs.first(), gapsMs[gapsMs.size() / 2], gapsMs.last());
  };

  // The pump sends its first block one interval after the header, so the paced
  // span is counted from the header to the last block.
  const double paced = (lastBlockAt - sendingAt) / 1e9;
  const double whole = (finishedAt - requestAt) / 1e9;
  const double rate = size / paced;
  if (baud > 0) {
    // Everything the line carried: request, header, file.
    const double lineBytes = 3 + MaintenanceExchange::header("bench.bin", size).size() + size;
    std::printf("firmware upgrade of %lld bytes to the simulator over a %d-baud serial line%s\n",
                static_cast<long long>(size), baud, xoff ? " with XON/XOFF" : "");
    std::printf("  request to final ACK: %.3f s   %.0f file bytes/s   %.1f %% of the line's "
                "%.0f bytes/s\n",
                whole, size / whole, 100.0 * lineBytes / whole / lineRate, lineRate);
    printGaps();
    return 0;
  }
  std::printf("firmware upgrade of %lld bytes over loopback to the simulator (relay)\n",
              static_cast<long long>(size));
  const qsizetype blocks = (size + 1028) / 1029;
  std::printf("  blocks: %lld, so at best %.1f s from header to last block\n",
              static_cast<long long>(blocks), blocks / 10.0);
  std::printf("  header to last block: %.3f s   %.0f bytes/s   %.2f %% of 10,290\n", paced, rate,
              100.0 * rate / kPacedLimit);
  std::printf("  request to final ACK: %.3f s   %.0f bytes/s\n", whole, size / whole);
  printGaps();
  return rate <= kPacedLimit ? 0 : 2;
}
