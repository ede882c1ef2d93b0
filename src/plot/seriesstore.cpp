#include "plot/seriesstore.h"

#include <QDateTime>
#include <QIODevice>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace qrl {
namespace {

// The column of a time in [fromMs, toMs) of `columns` equal slices; any other
// time falls in the nearest end column rather than outside them.
int columnOf(qint64 timeMs, qint64 fromMs, qint64 toMs, int columns) {
  // Needs toMs > fromMs and at least one column. With [1000, 2000) in 4 columns, 1250 falls in
  // column 1 and 1999 in column 3. Working in double keeps the product from overflowing.
  const double column =
      (double(timeMs) - double(fromMs)) * columns / (double(toMs) - double(fromMs));
  return int(std::clamp(std::floor(column), 0.0, double(columns - 1)));
}

auto firstAtOrAfter(const std::deque<SeriesStore::Point> &points, qint64 timeMs) {
  return std::lower_bound(points.begin(), points.end(), timeMs,
                          [](const SeriesStore::Point &p, qint64 t) { return p.timeMs < t; });
}

void appendNumber(QByteArray &out, double value) {
  char text[32];
  // Without a precision, to_chars writes the shortest text that reads back as the same double,
  // which fits in 32 characters.
  const auto result = std::to_chars(text, text + sizeof text, value);
  out.append(text, result.ptr - text);
}

} // namespace

void SeriesStore::advanceClock(qint64 wallMs) {
  // A step back neither moves a line's time back nor holds its pause for the step.
  if (m_lineOpen && wallMs > m_wallMs)
    m_lineWaitedMs += wallMs - m_wallMs;
  m_wallMs = wallMs;
  // Wall times of 5000, 4000 and 4600 leave this clock at 5000 and add 600 ms to an open line's
  // wait.
  m_clockMs = std::max(m_clockMs, wallMs);
}

void SeriesStore::timePassed(qint64 nowMs) {
  advanceClock(nowMs);
  if (m_lineOpen && m_lineWaitedMs >= kLinePause.count())
    endLine();
}

void SeriesStore::received(QByteArrayView bytes, qint64 nowMs) {
  // Must come before the split: it closes a line whose pause has run out, so the new bytes don't
  // join it, and sets the clock that times a new line.
  timePassed(nowMs);
  m_lines.split(
      bytes,
      [this](QByteArrayView text) {
        if (!m_lineOpen) {
          m_lineOpen = true;
          m_lineStartMs = m_clockMs;
          m_lineWaitedMs = 0;
        }
        m_line.append(text);
      },
      [this] { endOpenLine(); });
}

void SeriesStore::endOpenLine() {
  if (m_lineOpen)
    endLine();
}

void SeriesStore::endLine() {
  parseReadings(m_line, m_readings);
  if (!m_readings.empty())
    addReadings(m_lineStartMs);
  // The names in m_readings point into m_line, so it may be emptied only after addReadings() has
  // used them.
  m_line.clear();
  m_lineOpen = false;
  m_lines.restartLine();
}

void SeriesStore::addReadings(qint64 timeMs) {
  ++m_lineNumber;
  bool added = false;
  FieldDigits digits;
  for (const Reading &reading : m_readings) {
    Series *series = seriesNamed(seriesName(reading, digits));
    if (!series)
      continue;
    // A name twice on one line: its first value counts.
    if (!series->points.empty() && series->points.back().line == m_lineNumber)
      continue;
    if (series->unit.isEmpty())
      series->unit = reading.unit.toByteArray();
    if (qsizetype(series->points.size()) >= kMaxPoints) {
      series->points.pop_front();
      series->summary.dropFront();
    }
    series->points.push_back({timeMs, reading.value, m_lineNumber});
    series->summary.append(timeMs, reading.value);
    added = true;
  }
  if (added) {
    m_lastMs = timeMs;
    ++m_revision;
  }
}

SeriesStore::Series *SeriesStore::seriesNamed(QByteArrayView name) {
  for (Series &series : m_series)
    if (series.name == name)
      return &series;
  if (int(m_series.size()) >= kMaxSeries)
    return nullptr;
  m_series.push_back({name.toByteArray(), {}, {}, {}});
  return &m_series.back();
}

void SeriesStore::clear() {
  m_series.clear();
  m_line.clear();
  m_lineOpen = false;
  m_lines = {};
  m_lastMs = -1;
  // The revision goes up instead of back to 0, so a view sees the clearing as a change. The clock
  // and line number also run on.
  ++m_revision;
}

qint64 SeriesStore::firstTimeMs() const {
  // Each series drops its oldest points on its own, so the earliest time may be at the front of
  // any of them. With no points the result is -1.
  qint64 first = m_lastMs;
  for (const Series &series : m_series)
    if (!series.points.empty())
      first = std::min(first, series.points.front().timeMs);
  return first;
}

bool SeriesStore::writeCsv(QIODevice &device) const {
  QByteArray out("time");
  for (const Series &series : m_series)
    out += ',' + series.name;
  out += '\n';
  // Each series holds its points in line order: a merge by line gives the rows.
  std::vector<size_t> next(m_series.size(), 0);
  for (;;) {
    quint64 line = 0;
    qint64 timeMs = 0;
    bool any = false;
    for (size_t s = 0; s < m_series.size(); ++s) {
      const auto &points = m_series[s].points;
      if (next[s] < points.size() && (!any || points[next[s]].line < line)) {
        line = points[next[s]].line;
        timeMs = points[next[s]].timeMs;
        any = true;
      }
    }
    if (!any)
      break;
    out += QDateTime::fromMSecsSinceEpoch(timeMs).toString(Qt::ISODateWithMs).toLatin1();
    for (size_t s = 0; s < m_series.size(); ++s) {
      out += ',';
      const auto &points = m_series[s].points;
      if (next[s] < points.size() && points[next[s]].line == line)
        appendNumber(out, points[next[s]++].value);
    }
    out += '\n';
    // Writing in batches of about 1 MiB keeps the buffer small however long the export is. A short
    // write counts as failure.
    if (out.size() >= 1 << 20) {
      if (device.write(out) != out.size())
        return false;
      out.clear();
    }
  }
  return device.write(out) == out.size();
}

namespace {

// Adds a stretch of points, oldest first, to a column.
void merge(DecimatedSeries::Column &column, double low, double high, double first, double last) {
  if (!column.any) {
    column = {true, low, high, first, last};
    return;
  }
  column.low = std::min(column.low, low);
  column.high = std::max(column.high, high);
  column.last = last;
}

} // namespace

DecimatedSeries decimate(const SeriesStore::Series &series, qint64 fromMs, qint64 toMs,
                         int columns) {
  DecimatedSeries result;
  if (columns <= 0 || toMs <= fromMs)
    return result;
  result.columns.resize(columns);
  const auto &points = series.points;
  const auto begin = firstAtOrAfter(points, fromMs), end = firstAtOrAfter(points, toMs);
  if (begin != points.begin()) {
    result.hasBefore = true;
    result.before = *std::prev(begin);
  }
  if (end != points.end()) {
    result.hasAfter = true;
    result.after = *end;
  }
  auto columnAt = [&](qint64 timeMs) { return columnOf(timeMs, fromMs, toMs, columns); };
  // A run across a column's edge that lasts no more than a quarter of a column
  // is drawn in its first column: less than a quarter pixel off, and it spares
  // reading the points at every edge, which are most of a long series' cost.
  const double quarterColumnMs = (double(toMs) - double(fromMs)) / columns / 4;
  const qsizetype first = begin - points.begin(), last = end - points.begin();
  // A few runs a column: fewer would leave more of each to cut at its edges.
  constexpr qsizetype kRunsPerColumn = 4;
  series.summary.walk(
      first, last, (last - first) / columns / kRunsPerColumn,
      [&](const MinMaxPyramid::Run &run) {
        return double(run.lastMs - run.firstMs) <= quarterColumnMs ||
               columnAt(run.firstMs) == columnAt(run.lastMs);
      },
      [&](const MinMaxPyramid::Run &run) {
        merge(result.columns[columnAt(run.firstMs)], run.low, run.high, run.first, run.last);
      },
      [&](qsizetype index) {
        const double value = points[index].value;
        merge(result.columns[columnAt(points[index].timeMs)], value, value, value, value);
      });
  return result;
}

const SeriesStore::Point *nearestPoint(const SeriesStore::Series &series, qint64 timeMs) {
  const auto &points = series.points;
  if (points.empty())
    return nullptr;
  auto it = firstAtOrAfter(points, timeMs);
  if (it == points.end())
    return &points.back();
  // On a tie the later point wins: between points at 100 and 200, time 150 gives 200.
  if (it != points.begin() && timeMs - std::prev(it)->timeMs < it->timeMs - timeMs)
    return &*std::prev(it);
  return &*it;
}

} // namespace qrl
