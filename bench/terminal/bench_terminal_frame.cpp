// The program's side of one frame of a live line: 200 bytes of logger lines
// into the terminal window, then the frame that draws them (the scroll and the
// new rows), as the repaint rule makes them. CPU time per frame, the best of a
// few rounds; on the offscreen platform unless QT_QPA_PLATFORM says otherwise,
// so the X server's share is not in it.
//
//   bench_terminal_frame [FRAMES=3000] [ROUNDS=5]
#include "view/terminalwidget.h"

#include "loggerstream.h"

#include <QApplication>
#include <QByteArray>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

double cpuSeconds() {
  rusage use{};
  ::getrusage(RUSAGE_SELF, &use);
  return double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
         double(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char **argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3000;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  constexpr int kFrameBytes = qrl::TAdTerminal::kRepaintBytes;
  const auto stream = makeLoggerStream<QByteArray>(size_t(frames) * kFrameBytes);

  qrl::TAdTerminal terminal;
  terminal.setActive(true);
  terminal.resize(terminal.sizeHint());
  terminal.show();
  QApplication::processEvents();

  double best = 1e9;
  for (int round = 0; round < rounds; ++round) {
    const double before = cpuSeconds();
    for (int i = 0; i < frames; ++i) {
      terminal.receive(QByteArrayView(stream).sliced(qsizetype(i) * kFrameBytes, kFrameBytes));
      QApplication::processEvents();
    }
    best = std::min(best, (cpuSeconds() - before) / frames);
  }
  std::printf("terminal frame (%d bytes, %s): %.1f us CPU, best of %d rounds of %d\n",
              kFrameBytes, qPrintable(QApplication::platformName()), best * 1e6, rounds, frames);
  return 0;
}
