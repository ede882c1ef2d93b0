// A 10 MB stream from a peer to a sink on the port, through a socat
// pseudo-terminal pair and through loopback TCP: throughput, no loss, in order.
#include "comms/port.h"
#include "comtable.h"
#include "ptypair.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QSerialPort>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

using namespace qrl;

namespace {

constexpr qint64 kStreamBytes = 10LL * 1024 * 1024;
// The check in feed comes before a block is added, so the peer's buffer can pass this mark by up
// to one 64 KiB block and stays under 320 KiB.
constexpr qint64 kWriteAhead = 256 * 1024;

// Counts what arrives and checks the pattern the peer sends.
struct CheckingSink : ByteSink {
  qint64 received = 0;
  bool inOrder = true;
  // The index is taken before it is counted up, so byte 251 must be 0 again. Because 251 does not
  // divide a power of two, a missing 4096-byte chunk shifts the pattern by 80 and shows as
  // disorder. Once false, inOrder stays false.
  void receive(QByteArrayView bytes) override {
    for (char c : bytes)
      inOrder &= c == char(received++ % 251);
  }
};

// Feeds kStreamBytes of the pattern into `peer`, keeping its buffer short.
void feed(QIODevice *peer, qint64 &sent) {
  static QByteArray block(64 * 1024, Qt::Uninitialized);
  while (sent < kStreamBytes && peer->bytesToWrite() < kWriteAhead) {
    // The stream is exactly 160 full blocks; the minimum keeps the total right for sizes that are
    // no multiple of a block.
    const qint64 n = std::min<qint64>(block.size(), kStreamBytes - sent);
    for (qint64 i = 0; i < n; ++i)
      block[i] = char((sent + i) % 251);
    peer->write(block.constData(), n);
    sent += n;
  }
}

bool pumpUntil(const CheckingSink &sink) {
  QDeadlineTimer deadline(120000);
  while (sink.received < kStreamBytes && !deadline.hasExpired())
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  // The count must match exactly, so surplus bytes fail as well as a time-out.
  return sink.received == kStreamBytes && sink.inOrder;
}

void BM_StreamPty(benchmark::State &state) {
  QTemporaryDir home;
  qputenv("XDG_CONFIG_HOME", home.path().toLocal8Bit());
  qrl::test::PtyPair pty(home.path());
  if (!pty.start()) {
    state.SkipWithError("socat did not start");
    return;
  }
  mapComPort(1, pty.a());
  for (auto _ : state) {
    TApdWinsockPort port;
    port.Baud = 115200; // a pseudo-terminal ignores the speed: this is its top rate
    CheckingSink sink;
    port.attach(&sink);
    port.Open(true);
    QSerialPort peer(pty.b());
    peer.open(QIODevice::ReadWrite);
    qint64 sent = 0;
    QObject::connect(&peer, &QSerialPort::bytesWritten, [&] { feed(&peer, sent); });
    // The first call primes the chain: bytesWritten comes only after something was queued, and
    // each one then tops the buffer up.
    feed(&peer, sent);
    if (!pumpUntil(sink)) {
      state.SkipWithError("bytes lost or out of order");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kStreamBytes);
}

void BM_StreamTcp(benchmark::State &state) {
  QTcpServer server;
  server.listen(QHostAddress::LocalHost);
  for (auto _ : state) {
    TApdWinsockPort port;
    port.deviceLayer = DeviceLayer::dlWinsock;
    port.setWsAddress(QStringLiteral("127.0.0.1"));
    // The server listened without naming a port, so the number the system picked is read back
    // here.
    port.setWsPort(QString::number(server.serverPort()));
    CheckingSink sink;
    port.attach(&sink);
    port.Open(true);
    if (!server.waitForNewConnection(5000) && !server.hasPendingConnections()) {
      state.SkipWithError("no connection");
      return;
    }
    QTcpSocket *peer = server.nextPendingConnection();
    qint64 sent = 0;
    QObject::connect(peer, &QTcpSocket::bytesWritten, [&] { feed(peer, sent); });
    feed(peer, sent);
    const bool ok = pumpUntil(sink);
    // The socket is a child of the server, which outlives the iteration; deleting it before the
    // check frees it on both ways out.
    delete peer;
    if (!ok) {
      state.SkipWithError("bytes lost or out of order");
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kStreamBytes);
}

// Wall time is the measure because much of a run is spent waiting for the other end, which CPU
// time would leave out.
BENCHMARK(BM_StreamPty)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_StreamTcp)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

int main(int argc, char **argv) {
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
