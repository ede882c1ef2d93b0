/*
 * Measures how fast AdTTYEmulator::process works through 4 MiB of log-like text or random bytes in
 * the text, hex and mixed display modes. Each benchmark builds its stream before render() enters
 * the timed loop, so generating it stays out of the figures. Both streams hold the same bytes on
 * every run, which keeps results comparable.
 */
#include "terminal/screen.h"
#include "terminal/ttyemulator.h"

#include <QByteArray>
#include <QRandomGenerator>

#include <benchmark/benchmark.h>

using namespace qrl;

namespace {

// Keep this a multiple of kBlockBytes (now 1024 blocks): render() slices full blocks right up to
// the end.
constexpr qsizetype kStreamBytes = 4 * 1024 * 1024;
// Reads from a port arrive in blocks of a few kilobytes.
constexpr qsizetype kBlockBytes = 4096;

// Logger-style text: 78 printable characters and CR LF, so a line end every 80 bytes.
QByteArray textStream() {
  QByteArray line;
  for (int i = 0; i < 78; ++i)
    line.append(char(' ' + (i * 7) % 95));
  line.append("\r\n");
  QByteArray s;
  s.reserve(kStreamBytes);
  while (s.size() < kStreamBytes)
    s.append(line);
  // 52,428 whole lines fill 4,194,240 bytes, so the stream ends with 64 characters of a line and
  // no CR LF.
  s.truncate(kStreamBytes);
  return s;
}

QByteArray randomStream() {
  QByteArray s(kStreamBytes, Qt::Uninitialized);
  QRandomGenerator rng(42);
  for (auto &c : s)
    c = char(rng.bounded(256));
  return s;
}

void render(benchmark::State &state, const QByteArray &stream, TDisplayMode mode) {
  // Declared outside the timed loop, so later passes go on with the same screen instead of timing
  // its construction.
  TerminalScreen screen;
  quint8 last = 0;
  for (auto _ : state) {
    for (qsizetype pos = 0; pos < stream.size(); pos += kBlockBytes)
      AdTTYEmulator::process(QByteArrayView(stream).sliced(pos, kBlockBytes), mode, last, screen);
    benchmark::DoNotOptimize(screen.cell(1, 1));
  }
  state.SetBytesProcessed(state.iterations() * stream.size());
}

void BM_TextLines_Text(benchmark::State &s) { render(s, textStream(), dmText); }
void BM_TextLines_Hex(benchmark::State &s) { render(s, textStream(), dmHex); }
void BM_TextLines_Mixed(benchmark::State &s) { render(s, textStream(), dmMixed); }
void BM_Random_Text(benchmark::State &s) { render(s, randomStream(), dmText); }
void BM_Random_Hex(benchmark::State &s) { render(s, randomStream(), dmHex); }
void BM_Random_Mixed(benchmark::State &s) { render(s, randomStream(), dmMixed); }

} // namespace

BENCHMARK(BM_TextLines_Text)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextLines_Hex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextLines_Mixed)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Random_Text)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Random_Hex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Random_Mixed)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
