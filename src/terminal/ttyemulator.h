#pragma once

#include "terminal/screen.h"

#include <QByteArrayView>
#include <QtGlobal>

namespace qrl {

enum TDisplayMode { dmText = 0, dmHex = 1, dmMixed = 2 };

// Turns received bytes into screen output for one of the three display modes.
// The only state carried between bytes is the caller's last received byte, which
// pairs CR with LF and outlives mode changes.
class AdTTYEmulator {
public:
  // Renders one byte; the reference the block path must match.
  static void processChar(quint8 byte, TDisplayMode mode, quint8 &lastRxChar,
                          TerminalScreen &screen);
  // Renders a block; same result as processChar on each byte, much faster.
  static void process(QByteArrayView bytes, TDisplayMode mode, quint8 &lastRxChar,
                      TerminalScreen &screen);
  // The on-screen half of a typed Backspace: in text mode the cell before the
  // cursor is blanked and the cursor comes back; other modes show nothing.
  static void backspaceEcho(TDisplayMode mode, TerminalScreen &screen);

private:
  static void eraseBack(TerminalScreen &screen);
  static void processTextBlock(const quint8 *p, const quint8 *end, quint8 &lastRxChar,
                               TerminalScreen &screen);
  static void processHexBlock(const quint8 *p, const quint8 *end, bool mixed, quint8 &lastRxChar,
                              TerminalScreen &screen);
};

} // namespace qrl
