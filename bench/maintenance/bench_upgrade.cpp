// A firmware upgrade of 500 KB (512,000 bytes) over loopback TCP to the logger
// simulator behind its relay, at the real tick: how close the paced sender
// comes to the 10,290 bytes per second its 100 ms pump allows, and that it
// never goes above it. Usage: bench_upgrade [bytes]
#include "comms/port.h"
#include "logger/relaylink.h"
#include "maintenance/maintenanceexchange.h"

#include "loggersim.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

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
  const qsizetype size = argc > 1 ? QByteArray(argv[1]).toLongLong() : 512000;
  qputenv("QRL_BUILD_DIR", QRL_BUILD_DIR);
  QTemporaryDir dir;
  const QString firmware = dir.filePath("bench.bin");
  if (!writeFile(firmware, size))
    return 1;

  QProcess sim;
  const quint16 simPort = startLoggerSim(sim, {"--store", dir.filePath("store")});
  if (simPort == 0) {
    std::fprintf(stderr, "the logger simulator did not start\n");
    return 1;
  }
  TApdWinsockPort port;
  port.deviceLayer = DeviceLayer::dlWinsock;
  port.setWsAddress("127.0.0.1");
  port.setWsPort(QString::number(simPort));
  bool linked = false;
  const quint16 link = port.AddDataTrigger("LINK_ESTABLISHED", true);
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
  QObject::connect(&exchange, &MaintenanceExchange::finished,
                   [&](MaintenanceExchange::Result r, const QString &) {
                     result = r;
                     finishedAt = clock.nsecsElapsed();
                   });
  clock.start();
  exchange.start(MaintenanceKind::Firmware, firmware, "bench.bin");
  requestAt = clock.nsecsElapsed();
  const int limitMs = int(size / kPacedLimit * 1000 * 2) + 20000;
  if (!waitUntil([&] { return finishedAt >= 0; }, limitMs) ||
      result != MaintenanceExchange::Result::Succeeded) {
    std::fprintf(stderr, "the upgrade did not succeed\n");
    return 1;
  }
  stopLoggerSim(sim);

  // The pump sends its first block one interval after the header, so the paced
  // span is counted from the header to the last block.
  const double paced = (lastBlockAt - sendingAt) / 1e9;
  const double whole = (finishedAt - requestAt) / 1e9;
  const double rate = size / paced;
  std::printf("firmware upgrade of %lld bytes over loopback to the simulator (relay)\n",
              static_cast<long long>(size));
  const qsizetype blocks = (size + 1028) / 1029;
  std::printf("  blocks: %lld, so at best %.1f s from header to last block\n",
              static_cast<long long>(blocks), blocks / 10.0);
  std::printf("  header to last block: %.3f s   %.0f bytes/s   %.2f %% of 10,290\n", paced, rate,
              100.0 * rate / kPacedLimit);
  std::printf("  request to final ACK: %.3f s   %.0f bytes/s\n", whole, size / whole);
  return rate <= kPacedLimit ? 0 : 2;
}
