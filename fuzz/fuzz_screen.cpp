// The screen model: the block renderer against the per-byte reference, in
// every display mode, with the stream split and the mode switched anywhere.
#include "terminal/screen.h"
#include "terminal/ttyemulator.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>

using qrl::AdTTYEmulator;
using qrl::TDisplayMode;
using qrl::TerminalScreen;

namespace {

// One side of the comparison. The bell handler captures this, so a Side must stay where it was
// built; a copied or moved one would count its bells in the old object.
struct Side {
  TerminalScreen screen;
  quint8 lastRx = 0;
  int bells = 0;
  Side() {
    screen.setBellHandler([this] { ++bells; });
  }
};

void compare(const Side &ref, const Side &block, const char *after) {
  bool same = ref.lastRx == block.lastRx && ref.bells == block.bells &&
              ref.screen.cursorRow() == block.screen.cursorRow() &&
              ref.screen.cursorColumn() == block.screen.cursorColumn() &&
              ref.screen.wrapPending() == block.screen.wrapPending();
  for (int row = 1; same && row <= TerminalScreen::kRows; ++row)
    same = ref.screen.rowText(row) == block.screen.rowText(row);
  if (!same) {
    fprintf(stderr, "screen: block path differs from the per-byte path after %s\n", after);
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  Side ref, block;
  // Start anywhere on the screen, as a session does after earlier output.
  const int row = in.ConsumeIntegralInRange(1, TerminalScreen::kRows);
  const int column = in.ConsumeIntegralInRange(1, TerminalScreen::kColumns);
  ref.screen.setCursor(row, column);
  block.screen.setCursor(row, column);
  while (in.remaining_bytes() > 0) {
    // The mode is drawn anew for each chunk, while lastRx and the screen carry over, so a switch
    // can fall between two bytes that belong together. Drawing it takes input, so even rounds with
    // an empty chunk bring the loop to its end.
    const auto mode = TDisplayMode(in.ConsumeIntegralInRange(0, 2));
    const std::vector<uint8_t> chunk =
        in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 600));
    for (uint8_t b : chunk)
      AdTTYEmulator::processChar(b, mode, ref.lastRx, ref.screen);
    // The block side gets the whole chunk in one call. For an empty chunk the reference loop does
    // nothing, so this call must leave the screen, lastRx and the bell count alone too.
    AdTTYEmulator::process(
        QByteArrayView(reinterpret_cast<const char *>(chunk.data()), qsizetype(chunk.size())), mode,
        block.lastRx, block.screen);
    compare(ref, block, "a chunk");
    if (in.ConsumeBool()) {
      // Both sides run the same code here, so a difference after it comes from state that the
      // previous compare did not see.
      AdTTYEmulator::backspaceEcho(mode, ref.screen);
      AdTTYEmulator::backspaceEcho(mode, block.screen);
      compare(ref, block, "a backspace");
    }
  }
  return 0;
}
