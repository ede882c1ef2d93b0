#pragma once

#include <QByteArrayView>

#include <algorithm>
#include <utility>

namespace qrl {

// Cuts a byte stream into lines as the screen ends them: at CR or LF, CR LF
// being one end and LF CR two. A line that reaches kMaxLineBytes received bytes
// ends there and the rest starts a new line, so the time-stamped log and the
// plot, which both read lines through this, cut a long line at the same place;
// a line end right after the cut ends that line, not an empty one.
class LineSplitter {
public:
  // Bounds what a stream without line ends holds open.
  static constexpr qsizetype kMaxLineBytes = 4096;

  // Hands each run of line text in `bytes` to text(run) and each line end to
  // end(). A run holds no CR or LF and never takes a line past kMaxLineBytes.
  template <typename Text, typename End> void split(QByteArrayView bytes, Text &&text, End &&end) {
    const char *p = bytes.data();
    const char *const last = p + bytes.size();
    while (p < last) {
      if (*p == kCR || *p == kLF) {
        const bool secondHalfOfCRLF = *p == kLF && m_lastWasCR;
        m_lastWasCR = *p == kCR;
        ++p;
        if (!secondHalfOfCRLF && !std::exchange(m_justCut, false)) {
          m_lineBytes = 0;
          end();
        }
        continue;
      }
      m_lastWasCR = false;
      m_justCut = false;
      const char *runEnd = p;
      const char *const runLimit = p + std::min<qsizetype>(last - p, kMaxLineBytes - m_lineBytes);
      while (runEnd < runLimit && *runEnd != kCR && *runEnd != kLF)
        ++runEnd;
      text(QByteArrayView(p, runEnd - p));
      m_lineBytes += runEnd - p;
      p = runEnd;
      if (m_lineBytes == kMaxLineBytes) {
        m_lineBytes = 0;
        m_justCut = true;
        end();
      }
    }
  }

  // The owner ended the line for a reason of its own (a pause): count afresh.
  void restartLine() { m_lineBytes = 0; }

private:
  static constexpr char kCR = 0x0D;
  static constexpr char kLF = 0x0A;
  qsizetype m_lineBytes = 0;
  bool m_lastWasCR = false;
  bool m_justCut = false;
};

} // namespace qrl
