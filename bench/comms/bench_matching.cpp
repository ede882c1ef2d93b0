// Matching speed of a session's usual watch list over a logger's output:
// the link trigger, the ACK and NAK replies and the five logger/camera packets.
#include "comms/datapacket.h"
#include "comms/triggers.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QCoreApplication>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

// Logger text with its banners and mode texts, broken by runs of binary
// (camera pictures, line noise): 16 MiB, the same every run.
const QByteArray &loggerStream() {
  static const QByteArray stream = [] {
    std::mt19937 rng(4711);
    const char *lines[] = {
        "2024-05-01 12:00:%02d T=21.4 H=55.2 P=1013.2 V=12.6 Ch1=0.0123 Ch2=4.5600\r\n",
        "Logger Version 1.9 Build 2211\r\nSN=%04d\r\n",
        "Running ... logging every 60 s, next sample at 12:01:%02d\r\n",
        "[0] Exit menu  [1] Channels  [2] Schedule  [3] Modem  (%d)\r\n",
        "Status: battery ok, memory 34%% used, last upload %02d min ago\r\n",
    };
    QByteArray out;
    out.reserve(16 << 20);
    char line[160];
    while (out.size() < (16 << 20)) {
      if (rng() % 8 == 0) {
        const int run = 256 + int(rng() % 4096);
        for (int i = 0; i < run; ++i)
          out.append(char(rng() & 0xff));
      } else {
        const int which = int(rng() % 100) < 80 ? 0 : 1 + int(rng() % 4);
        std::snprintf(line, sizeof line, lines[which], int(rng() % 60));
        out.append(line);
      }
    }
    out.truncate(16 << 20);
    return out;
  }();
  return stream;
}

struct Session {
  qrl::TriggerSet set;
  std::vector<std::unique_ptr<qrl::TApdDataPacket>> packets;
  long delivered = 0;

  Session() {
    set.AddDataTrigger("LINK_ESTABLISHED", true);
    set.AddDataTrigger(QByteArray("\x01\x06\x04", 3), true);
    set.AddDataTrigger(QByteArray("\x01\x15\x04", 3), true);
    add("SN=", qrl::ecString, "\r");
    add("Logger Version", qrl::ecString, "Build");
    add("[0]", qrl::ecNone, "Build");
    add("Running", qrl::ecNone, "Build");
    add("UR", qrl::ecPacketSize, {}, 10);
    QObject::connect(&set, &qrl::TriggerSet::triggered, &set, [this] { ++delivered; });
    set.setPortOpen(true);
  }
  void add(const QByteArray &start, int endCond, const QByteArray &end, int size = 0) {
    auto p = std::make_unique<qrl::TApdDataPacket>(set);
    p->StartString = start;
    p->EndCond = endCond;
    p->EndString = end;
    p->PacketSize = size;
    QObject::connect(p.get(), &qrl::TApdDataPacket::OnPacket, &set, [this] { ++delivered; });
    p->setEnabled(true);
    packets.push_back(std::move(p));
  }
};

void BM_SessionWatchList(benchmark::State &state) {
  const QByteArray &in = loggerStream();
  const qsizetype read = state.range(0);
  Session s;
  for (auto _ : state) {
    for (qsizetype at = 0; at < in.size(); at += read)
      s.set.receive(QByteArrayView(in).sliced(at, std::min(read, in.size() - at)));
  }
  benchmark::DoNotOptimize(s.delivered);
  state.SetBytesProcessed(state.iterations() * in.size());
  state.counters["events"] = double(s.delivered) / double(state.iterations());
}
BENCHMARK(BM_SessionWatchList)->Arg(4096)->Arg(65536)->Unit(benchmark::kMillisecond);

// The limit: one plain memchr pass over the same input, counting one byte.
void BM_MemchrReference(benchmark::State &state) {
  const QByteArray &in = loggerStream();
  for (auto _ : state) {
    long hits = 0;
    const char *p = in.constData();
    const char *e = p + in.size();
    while ((p = static_cast<const char *>(std::memchr(p, 0x01, size_t(e - p))))) {
      ++hits;
      ++p;
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetBytesProcessed(state.iterations() * in.size());
}
BENCHMARK(BM_MemchrReference)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
  // Packet time-outs are timers: they need an application object to register with.
  QCoreApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
