/*
 * Turns received bytes into screen writes, as text or as hex forms such as <0D>, with one line
 * break for CR, for a lone LF and for the pair CR LF. A block goes through process to the routine
 * for its mode; processChar holds the same rules one byte at a time, so a change to one path needs
 * the same change in the other. The caller's last byte is read at the start of a block and written
 * back at its end, so a CR that ends one block still pairs with an LF that opens the next.
 */
#include "terminal/ttyemulator.h"

#include <array>
#include <cstring>

namespace qrl {
namespace {

constexpr quint8 kLF = 0x0A;
constexpr quint8 kFF = 0x0C;
constexpr quint8 kCR = 0x0D;
constexpr quint8 kDEL = 0x7F;

using HexForm = std::array<char, 4>;

// Byte 0x1B gives the four characters <1B>. There is no terminating zero, so a copy must state its
// length of 4.
constexpr std::array<HexForm, 256> makeHexTable() {
  constexpr char digits[] = "0123456789ABCDEF";
  std::array<HexForm, 256> table{};
  for (int b = 0; b < 256; ++b)
    table[b] = {'<', digits[b >> 4], digits[b & 0xF], '>'};
  return table;
}
constexpr std::array<HexForm, 256> kHex = makeHexTable();

// Text mode byte classes: drawn as they are, dropped, or needing their own handling.
enum TextClass : quint8 { kDrawn, kDropped, kSpecial };

// Entries start as zero, so kDrawn must stay the enumerator with value 0. The special bytes are
// set last because most of them overwrite kDropped; bytes from 0x80 up stay drawn.
constexpr std::array<quint8, 256> makeTextClasses() {
  std::array<quint8, 256> c{};
  for (int b = 0; b < 0x20; ++b)
    c[b] = kDropped;
  for (int b : {0x07, 0x08, 0x09, 0x0A, 0x0C, 0x0D, 0x7F})
    c[b] = kSpecial;
  return c;
}
constexpr std::array<quint8, 256> kTextClass = makeTextClasses();

// In mixed mode 0x20 to 0x7E show as themselves. processHexBlock repeats this test inline, so the
// two must agree.
bool showsAsHex(quint8 b, TDisplayMode mode) {
  if (mode == dmHex)
    return true;
  return mode == dmMixed && (b < 0x20 || b >= kDEL);
}

} // namespace

void AdTTYEmulator::eraseBack(TerminalScreen &screen) {
  if (screen.wrapPending()) {
    // The cursor stands past the last written cell: that cell is the one to erase.
    const int row = screen.cursorRow();
    screen.setCell(row, TerminalScreen::kColumns, TerminalScreen::kBlank);
    screen.setCursor(row, TerminalScreen::kColumns);
    return;
  }
  // Writing the blank moves the cursor right again, hence the second step left: from column 5 it
  // goes to 4, 5 and back to 4.
  screen.cursorLeft();
  screen.writeChar(TerminalScreen::kBlank);
  screen.cursorLeft();
}

void AdTTYEmulator::backspaceEcho(TDisplayMode mode, TerminalScreen &screen) {
  if (mode != dmText)
    return;
  if (screen.wrapPending()) {
    screen.setCell(screen.cursorRow(), TerminalScreen::kColumns, TerminalScreen::kBlank);
    return;
  }
  screen.cursorLeft();
  screen.writeChar(TerminalScreen::kBlank);
}

void AdTTYEmulator::processChar(quint8 b, TDisplayMode mode, quint8 &lastRxChar,
                                TerminalScreen &screen) {
  // The longest output is six characters: a hex form, CR and LF.
  char r[8];
  int n = 0;
  if (showsAsHex(b, mode)) {
    std::memcpy(r, kHex[b].data(), 4);
    n = 4;
  } else {
    r[n++] = static_cast<char>(b);
  }
  const bool text = mode == dmText;
  switch (b) {
  case kLF:
    // In text mode an LF after CR yields nothing. In the hex modes its form is already in r and
    // only the break is left out, so CR LF shows <0D>, a break, then <0A> at the start of the next
    // line.
    if (lastRxChar != kCR) {
      if (!text)
        r[n++] = kCR;
      r[n++] = text ? kCR : kLF;
    } else if (text) {
      n = 0;
    }
    break;
  case kFF:
    if (text) {
      screen.clearScreen();
      screen.setCursor(1, 1);
      n = 0;
    }
    break;
  case kCR:
    if (!text)
      r[n++] = kCR;
    r[n++] = kLF;
    break;
  case kDEL:
    if (text) {
      eraseBack(screen);
      n = 0;
    }
    break;
  default:
    break;
  }
  lastRxChar = b;
  for (int i = 0; i < n; ++i)
    screen.put(static_cast<quint8>(r[i]));
}

void AdTTYEmulator::processTextBlock(const quint8 *p, const quint8 *end, quint8 &lastRxChar,
                                     TerminalScreen &screen) {
  quint8 last = lastRxChar;
  while (p < end) {
    const quint8 *run = p;
    while (p < end && kTextClass[*p] == kDrawn)
      ++p;
    if (p != run) {
      screen.writeRun(reinterpret_cast<const char *>(run), p - run);
      last = p[-1];
      // The run may have used up the block, and the read below would then pass its end.
      if (p == end)
        break;
    }
    const quint8 b = *p++;
    const quint8 previous = last;
    // Dropped bytes count as the previous byte too: in CR NUL LF the LF is a lone one and breaks
    // the line again, as in processChar.
    last = b;
    if (kTextClass[b] == kDropped)
      continue;
    switch (b) {
    case kLF:
      // A lone LF still starts a fresh line at column 1; after CR the line is already broken.
      if (previous != kCR) {
        screen.lineFeed();
        screen.carriageReturn();
      }
      break;
    case kCR:
      screen.carriageReturn();
      screen.lineFeed();
      break;
    case kFF:
      screen.clearScreen();
      screen.setCursor(1, 1);
      break;
    case kDEL:
      eraseBack(screen);
      break;
    default:
      screen.executeControl(b);
      break;
    }
  }
  lastRxChar = last;
}

void AdTTYEmulator::processHexBlock(const quint8 *p, const quint8 *end, bool mixed,
                                    quint8 &lastRxChar, TerminalScreen &screen) {
  // Collect the displayed form in a buffer and hand it over in runs: the screen
  // copies whole row segments instead of one cell at a time.
  constexpr int kBufChars = 4096;
  // A flush comes once pos reaches 4096, so a hex form starts at 4095 at the latest and ends at
  // 4099, inside the spare 8.
  char buf[kBufChars + 8];
  int pos = 0;
  quint8 last = lastRxChar;
  for (; p < end; ++p) {
    const quint8 b = *p;
    if (mixed && b >= 0x20 && b < kDEL) {
      buf[pos++] = static_cast<char>(b);
    } else {
      std::memcpy(buf + pos, kHex[b].data(), 4);
      pos += 4;
    }
    // The buffer goes out before the break, so the form of the CR or LF closes the line it ends.
    if (b == kCR || (b == kLF && last != kCR)) {
      screen.writeRun(buf, pos);
      pos = 0;
      screen.carriageReturn();
      screen.lineFeed();
    } else if (pos >= kBufChars) {
      screen.writeRun(buf, pos);
      pos = 0;
    }
    last = b;
  }
  if (pos > 0)
    screen.writeRun(buf, pos);
  lastRxChar = last;
}

void AdTTYEmulator::process(QByteArrayView bytes, TDisplayMode mode, quint8 &lastRxChar,
                            TerminalScreen &screen) {
  const auto *p = reinterpret_cast<const quint8 *>(bytes.data());
  const auto *end = p + bytes.size();
  switch (mode) {
  case dmText:
    processTextBlock(p, end, lastRxChar, screen);
    break;
  case dmHex:
  case dmMixed:
    processHexBlock(p, end, mode == dmMixed, lastRxChar, screen);
    break;
  default:
    // An out-of-range mode value still renders, byte by byte, rather than dropping data.
    for (; p < end; ++p)
      processChar(*p, mode, lastRxChar, screen);
    break;
  }
}

} // namespace qrl
