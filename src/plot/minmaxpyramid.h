#pragma once

#include <QtGlobal>

#include <algorithm>
#include <array>
#include <deque>

namespace qrl {

// A summary of a series in runs of kFanOut, kFanOut^2, ... consecutive points
// (their times, extremes and end values), kept as points come and go, so that
// a long stretch is read from a few runs instead of from every point; the runs
// of one size lie side by side in memory. Points are counted from the first
// ever appended; a run stays while any of its points does (it then tells of
// points gone too, so a walk takes it whole only while all of its points are
// there). Memory: a run of 48 bytes per kFanOut - 1 points.
class MinMaxPyramid {
public:
  static constexpr qint64 kFanOut = 16;
  // Runs of up to 16^5, about a million points: above any series' bound.
  static constexpr int kLevels = 5;

  struct Run {
    qint64 firstMs = 0, lastMs = 0; // of its first and last point
    double low = 0, high = 0;
    double first = 0, last = 0; // the values of its first and last point
  };

  void append(qint64 timeMs, double value);
  // The oldest point went.
  void dropFront();
  void clear();

  // Visits [begin, end) of the points now held (indices from the oldest held)
  // in order, in as few pieces as it can: a run that fits(run) accepts goes to
  // takeRun(run), the points of a run that is cut or refused go in finer runs,
  // or one by one to takePoint(index). It starts from runs of at most
  // `runPoints` points (a caller that sorts points into columns asks for a few
  // runs a column), so a walk costs about that many runs plus kFanOut pieces a
  // level for each run refused, whatever the number of points.
  template <typename Fits, typename TakeRun, typename TakePoint>
  void walk(qsizetype begin, qsizetype end, qsizetype runPoints, const Fits &fits,
            const TakeRun &takeRun, const TakePoint &takePoint) const {
    const qint64 first = m_dropped + std::max<qsizetype>(begin, 0);
    const qint64 last = m_dropped + std::min<qint64>(end, m_size); // absolute, [first, last)
    if (runPoints < kFanOut) {
      for (qint64 i = first; i < last; ++i)
        takePoint(qsizetype(i - m_dropped));
      return;
    }
    int level = 0;
    while (level + 1 < kLevels && runLength(level + 1) <= runPoints)
      ++level;
    const qint64 length = runLength(level);
    for (qint64 run = first / length; run * length < last; ++run)
      visit(level, run, first, last, fits, takeRun, takePoint);
  }

private:
  static constexpr qint64 runLength(int level) {
    qint64 length = kFanOut;
    for (int i = 0; i < level; ++i)
      length *= kFanOut;
    return length;
  }

  template <typename Fits, typename TakeRun, typename TakePoint>
  void visit(int level, qint64 run, qint64 first, qint64 last, const Fits &fits,
             const TakeRun &takeRun, const TakePoint &takePoint) const {
    const qint64 length = runLength(level);
    const qint64 runFirst = run * length;
    const qint64 runEnd = std::min(runFirst + length, m_dropped + m_size);
    if (runFirst >= first && runEnd <= last) {
      const Run &whole = m_levels[level][size_t(run - m_firstRun[level])];
      if (fits(whole)) {
        takeRun(whole);
        return;
      }
    }
    const qint64 from = std::max(runFirst, first), to = std::min(runEnd, last);
    if (level == 0) {
      for (qint64 i = from; i < to; ++i)
        takePoint(qsizetype(i - m_dropped));
      return;
    }
    const qint64 childLength = length / kFanOut;
    for (qint64 child = from / childLength; child * childLength < to; ++child)
      visit(level - 1, child, first, last, fits, takeRun, takePoint);
  }

  std::array<std::deque<Run>, kLevels> m_levels;
  std::array<qint64, kLevels> m_firstRun{}; // the absolute number of each level's front run
  qint64 m_dropped = 0;                     // points gone from the front
  qint64 m_size = 0;                        // points held
};

} // namespace qrl
