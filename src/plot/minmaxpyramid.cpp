/*
 * Each append updates one run per level and dropFront retires at most one; absolute point numbers,
 * which dropping never shifts, tie points to runs.
 */
#include "plot/minmaxpyramid.h"

namespace qrl {

void MinMaxPyramid::append(qint64 timeMs, double value) {
  const qint64 index = m_dropped + m_size++;
  for (int level = 0; level < kLevels; ++level) {
    auto &runs = m_levels[level];
    const qint64 run = index / runLength(level);
    if (runs.empty())
      m_firstRun[level] = run;
    // Point 16 falls in run 1 at level 0 while only run 0 exists, so a run opens; point 17 extends
    // it.
    if (run == m_firstRun[level] + qint64(runs.size())) {
      runs.push_back({timeMs, timeMs, value, value, value, value});
      continue;
    }
    Run &open = runs.back();
    open.lastMs = timeMs;
    open.low = std::min(open.low, value);
    open.high = std::max(open.high, value);
    open.last = value;
  }
}

void MinMaxPyramid::dropFront() {
  if (m_size == 0)
    return;
  ++m_dropped;
  --m_size;
  for (int level = 0; level < kLevels; ++level) {
    auto &runs = m_levels[level];
    // A run goes with its last point.
    if (!runs.empty() && (m_firstRun[level] + 1) * runLength(level) <= m_dropped) {
      runs.pop_front();
      ++m_firstRun[level];
    }
  }
}

// Point numbering restarts at zero too.
void MinMaxPyramid::clear() { *this = {}; }

} // namespace qrl
