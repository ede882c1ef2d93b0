// How fast received text becomes plot points, what a full store holds, and
// what a redraw of the pane costs as the store fills.
#include "plot/readingparser.h"
#include "plot/seriesstore.h"
#include "view/plotpane.h"

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QByteArray>
#include <QComboBox>
#include <QFile>
#include <QImage>
#include <QPainter>

#include <algorithm>
#include <cmath>

using namespace qrl;

namespace {

// A stream of the lines loggers print: stamped pairs, and plain numbers.
QByteArray loggerLines(bool pairs, qsizetype bytes) {
  QByteArray out;
  for (int i = 0; out.size() < bytes; ++i) {
    const double t = 21.5 + 2 * std::sin(i / 50.0), rh = 48 + 5 * std::cos(i / 70.0);
    if (pairs)
      out += "2026-12-14 10:38:" + QByteArray::number(10 + i % 50) +
             " T=" + QByteArray::number(t, 'f', 2) + " RH=" + QByteArray::number(rh, 'f', 1) +
             " V=12.61\r\n";
    else
      out += QByteArray::number(t, 'f', 2) + ";" + QByteArray::number(rh, 'f', 1) + ";12.61\r\n";
  }
  return out;
}

void BM_ParseLines(benchmark::State &state) {
  const QByteArray stream = loggerLines(state.range(0) != 0, 1 << 20);
  const QList<QByteArray> lines = stream.split('\n');
  std::vector<Reading> readings;
  for (auto _ : state)
    for (const QByteArray &line : lines) {
      parseReadings(line, readings);
      benchmark::DoNotOptimize(readings.data());
    }
  state.SetBytesProcessed(state.iterations() * stream.size());
  state.SetLabel(state.range(0) ? "stamped name=value lines" : "plain number lines");
}
BENCHMARK(BM_ParseLines)->Arg(1)->Arg(0);

// The whole path a block takes: split into lines, parse, store.
void BM_StoreStream(benchmark::State &state) {
  const QByteArray stream = loggerLines(true, 1 << 20);
  constexpr qsizetype kBlock = 4096; // what one read of the port brings at speed
  SeriesStore store;
  qint64 now = 0;
  for (auto _ : state)
    for (qsizetype at = 0; at < stream.size(); at += kBlock)
      store.received(QByteArrayView(stream.constData() + at, std::min(kBlock, stream.size() - at)),
                     ++now);
  state.SetBytesProcessed(state.iterations() * stream.size());
}
BENCHMARK(BM_StoreStream);

qint64 residentBytes() {
  QFile statm(QStringLiteral("/proc/self/statm"));
  if (!statm.open(QIODevice::ReadOnly))
    return 0;
  return statm.readAll().split(' ').value(1).toLongLong() * 4096;
}

// 32 series of 100,000 points: the most a session's plot holds.
void BM_StoreAtBounds(benchmark::State &state) {
  QByteArray line;
  for (int s = 0; s < SeriesStore::kMaxSeries; ++s)
    line += "s" + QByteArray::number(s) + "=" + QByteArray::number(s * 1.5) + " ";
  line += "\n";
  for (auto _ : state) {
    const qint64 before = residentBytes();
    SeriesStore store;
    for (qint64 i = 0; i < SeriesStore::kMaxPoints + 10; ++i)
      store.received(line, i);
    state.counters["MB"] = double(residentBytes() - before) / 1e6;
    state.counters["points"] = double(store.series().size() * store.series()[0].points.size());
  }
}
BENCHMARK(BM_StoreAtBounds)->Iterations(1)->Unit(benchmark::kMillisecond);

// A store of `series` series with `points` points each, one reading a second.
const SeriesStore &filledStore(int series, qint64 points) {
  static SeriesStore store;
  static std::pair<int, qint64> filled{-1, -1};
  if (filled == std::make_pair(series, points))
    return store;
  store.clear();
  QByteArray line;
  for (qint64 i = 0; i < points; ++i) {
    line.clear();
    for (int s = 0; s < series; ++s)
      line += "s" + QByteArray::number(s) + "=" +
              QByteArray::number(s * 10 + 5 * std::sin(i / (40.0 + s)), 'f', 3) + " ";
    line += "\n";
    store.received(line, 1'800'000'000'000 + i * 1000);
  }
  filled = {series, points};
  return store;
}

// What a redraw asks of the store: every series in 1000 columns over all it holds.
void BM_DecimateEverything(benchmark::State &state) {
  const SeriesStore &store = filledStore(SeriesStore::kMaxSeries, state.range(0));
  const qint64 from = store.firstTimeMs(), to = store.lastTimeMs() + 1;
  for (auto _ : state)
    for (const SeriesStore::Series &series : store.series())
      benchmark::DoNotOptimize(decimate(series, from, to, 1000).columns.data());
  state.counters["points"] = double(state.range(0)) * SeriesStore::kMaxSeries;
}
BENCHMARK(BM_DecimateEverything)
    ->Arg(3)
    ->Arg(1000)
    ->Arg(SeriesStore::kMaxPoints)
    ->Unit(benchmark::kMillisecond);

// One redraw of the canvas at 1000 x 500 in "Everything": 32 series of
// range(0) points each (32 x 100,000 = 3.2 M at the bound).
void BM_RedrawEverything(benchmark::State &state) {
  auto &store = const_cast<SeriesStore &>(filledStore(SeriesStore::kMaxSeries, state.range(0)));
  PlotPane pane(&store);
  pane.resize(1000 + 110, 500);
  pane.setWindowIndex(3);
  pane.refresh();
  PlotCanvas *canvas = pane.canvas();
  QImage image(canvas->size(), QImage::Format_RGB32);
  for (auto _ : state) {
    canvas->render(&image);
    benchmark::DoNotOptimize(image.bits());
  }
  state.counters["points"] = double(state.range(0)) * SeriesStore::kMaxSeries;
  state.counters["canvas_px"] = canvas->width();
}
BENCHMARK(BM_RedrawEverything)
    ->Arg(3)
    ->Arg(1000)
    ->Arg(SeriesStore::kMaxPoints)
    ->Unit(benchmark::kMillisecond);

// One redraw of a live session's pane at 700 x 500: seven series of a logger's
// line, 3,000 points each (20 s of a 115200-baud line), on one axis or in strips.
void BM_RedrawLiveStrips(benchmark::State &state) {
  SeriesStore store;
  for (int i = 0; i < 3000; ++i) {
    const QByteArray line =
        "T=" + QByteArray::number(21 + std::sin(i / 50.0), 'f', 2) +
        " RH=" + QByteArray::number(48 + 5 * std::cos(i / 70.0), 'f', 1) + " V=12.6" +
        QByteArray::number(i % 10) + " P=" + QByteArray::number(1013 + std::sin(i / 30.0), 'f', 1) +
        " W=3.5 D=" + QByteArray::number(i % 360) + " Q=" + QByteArray::number(i % 7) + "\n";
    store.received(line, 1'800'000'000'000 + i * 7);
  }
  PlotPane pane(&store);
  pane.resize(700, 500);
  pane.refresh();
  emit pane.layoutSelector()->activated(int(state.range(0)));
  PlotCanvas *canvas = pane.canvas();
  QImage image(canvas->size(), QImage::Format_RGB32);
  for (auto _ : state) {
    canvas->render(&image);
    benchmark::DoNotOptimize(image.bits());
  }
  state.SetLabel(state.range(0) ? "strips" : "one axis");
}
BENCHMARK(BM_RedrawLiveStrips)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv) {
  // Drawn into an image: no display needed.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
