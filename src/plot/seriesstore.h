#pragma once

#include "plot/minmaxpyramid.h"
#include "plot/readingparser.h"
#include "terminal/linesplitter.h"

#include <QByteArray>
#include <QByteArrayView>

#include <chrono>
#include <deque>
#include <limits>
#include <vector>

class QIODevice;

namespace qrl {

// The readings of one session's received lines, as time series for the plot.
// Bytes are split into lines as the time-stamped log splits them (LineSplitter),
// each line timed by its first byte; each line's readings (parseReadings)
// become points. A series starts the first time its name is seen and keeps
// the first unit a reading of it carries. Bounded:
// kMaxSeries series (later names are ignored) of kMaxPoints points each, the
// oldest dropped first: at most 32 x 100,000 x 24 bytes, and a summary of
// each series (MinMaxPyramid) of about 3.2 bytes a point.
// Times come from the wall clock, which may step back (NTP): a point is never
// timed before the one before it, so every series stays in time order.
class SeriesStore {
public:
  static constexpr int kMaxSeries = 32;
  static constexpr qsizetype kMaxPoints = 100'000;
  // A line still open after this long is read as it stands, as the log does.
  static constexpr std::chrono::milliseconds kLinePause{1000};

  struct Point {
    qint64 timeMs = 0; // since the epoch
    double value = 0;
    quint64 line = 0; // which received line, for the rows of the CSV export
  };
  struct Series {
    QByteArray name;
    QByteArray unit; // the first a reading of it carried ("V" of "12.6V"); bytes as received
    std::deque<Point> points;
    MinMaxPyramid summary; // of the points' values, for drawing a long stretch
  };

  void received(QByteArrayView bytes, qint64 nowMs);
  // Reads the open line when it has waited kLinePause by nowMs.
  void timePassed(qint64 nowMs);
  // Reads the open line now.
  void endOpenLine();
  void clear();

  const std::vector<Series> &series() const { return m_series; }
  // Goes up with every change, so a view redraws only when there is news.
  quint64 revision() const { return m_revision; }
  bool isEmpty() const { return m_lastMs < 0; }
  qint64 firstTimeMs() const;
  qint64 lastTimeMs() const { return m_lastMs; }

  // First column the local time to the millisecond, one column per series,
  // one row per line that gave readings, empty where a line had no value.
  // False when the device would not take it.
  bool writeCsv(QIODevice &device) const;

private:
  void advanceClock(qint64 wallMs);
  void endLine();
  void addReadings(qint64 timeMs);
  Series *seriesNamed(QByteArrayView name);

  std::vector<Series> m_series;
  std::vector<Reading> m_readings;
  LineSplitter m_lines;
  QByteArray m_line;
  qint64 m_lineStartMs = 0;
  bool m_lineOpen = false;
  // How long the open line has waited, counting only time that went forward.
  qint64 m_lineWaitedMs = 0;
  qint64 m_wallMs = 0;                                   // as last given
  qint64 m_clockMs = std::numeric_limits<qint64>::min(); // the latest given
  quint64 m_lineNumber = 0;
  qint64 m_lastMs = -1;
  quint64 m_revision = 0;
};

// What a series looks like in `columns` equal slices of [fromMs, toMs): the
// lowest and highest value in each, so a curve drawn from them costs the same
// whatever the number of points: the series' summary gives the extremes of a
// run of points that falls in one column, so the cost goes with the columns and
// not with the points. The last point before the range and the first after it
// are given too, so the curve runs to the edges.
struct DecimatedSeries {
  struct Column {
    bool any = false;
    double low = 0;
    double high = 0;
    double first = 0; // in arrival order, to join the columns
    double last = 0;
  };
  std::vector<Column> columns;
  bool hasBefore = false, hasAfter = false;
  SeriesStore::Point before, after;
};
DecimatedSeries decimate(const SeriesStore::Series &series, qint64 fromMs, qint64 toMs,
                         int columns);

// The point of a series nearest in time to timeMs; null when it has none.
const SeriesStore::Point *nearestPoint(const SeriesStore::Series &series, qint64 timeMs);

} // namespace qrl
