#include "view/terminalwidget.h"
#include "terminal/textsearch.h"

#include <QApplication>
#include <QImage>
#include <QScrollBar>

#include <benchmark/benchmark.h>

using namespace qrl;

namespace {

// A terminal with its history full: 10,000 rows of logger-style lines.
TAdTerminal &fullTerminal() {
  static TAdTerminal *t = [] {
    auto *terminal = new TAdTerminal;
    terminal->resize(terminal->sizeHint());
    terminal->setActive(true);
    QByteArray text;
    for (int i = 0; i < ScreenHistory::kDefaultRows + 100; ++i)
      text += "12:00:00 T=21.5 C RH=45 % P=1012 hPa rec " + QByteArray::number(i) + "\r\n";
    terminal->receive(text);
    terminal->refresh();
    return terminal;
  }();
  return *t;
}

// One frame of scrolling back: move the view and draw the whole viewport,
// as a wheel notch or a dragged bar does.
void BM_ScrollBackFrame(benchmark::State &state) {
  TAdTerminal &t = fullTerminal();
  QImage frame(t.viewport()->size(), QImage::Format_ARGB32_Premultiplied);
  const int lines = int(state.range(0));
  int value = t.verticalScrollBar()->maximum();
  for (auto _ : state) {
    value -= lines;
    if (value < 0)
      value = t.verticalScrollBar()->maximum();
    t.verticalScrollBar()->setValue(value);
    t.viewport()->render(&frame);
  }
  state.SetItemsProcessed(state.iterations());
}

// The same with every match of a find text highlighted.
void BM_ScrollBackFrameWithMatches(benchmark::State &state) {
  TAdTerminal &t = fullTerminal();
  t.setSearch(QStringLiteral("rh=45"), false);
  BM_ScrollBackFrame(state);
  t.setSearch({}, false);
}

// A search through the whole history that finds nothing.
void BM_FindThroughHistory(benchmark::State &state) {
  TAdTerminal &t = fullTerminal();
  const TextSearch search(QStringLiteral("ALARM 7"), bool(state.range(0)));
  for (auto _ : state)
    benchmark::DoNotOptimize(
        search.find(t.screen(), t.screen().endLine(), 1, false, false).found());
}

} // namespace

BENCHMARK(BM_ScrollBackFrame)->Arg(1)->Arg(23)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScrollBackFrameWithMatches)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindThroughHistory)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

int main(int argc, char **argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
