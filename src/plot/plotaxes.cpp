#include "plot/plotaxes.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace qrl {
namespace {

constexpr qint64 kDayMs = 86'400'000;

// Steps below a day, each at most 1.875 times the one before (150 / 80), so
// one of them always puts labels 80 to 150 px apart; marked those a reader
// counts in most easily, taken first when they fit as well.
struct ClockStep {
  qint64 ms;
  bool round;
};
constexpr ClockStep kClockSteps[] = {
    {20, false},      {30, false},       {50, false},      {75, false},       {100, true},
    {150, false},     {200, true},       {300, false},     {500, true},       {750, false},
    {1000, true},     {1500, false},     {2000, true},     {3000, false},     {5000, true},
    {6000, false},    {10000, true},     {15000, true},    {20000, false},    {30000, true},
    {40000, false},   {60000, true},     {90000, false},   {120000, true},    {180000, false},
    {300000, true},   {360000, false},   {600000, true},   {900000, true},    {1200000, false},
    {1800000, true},  {2400000, false},  {3600000, true},  {5400000, false},  {7200000, true},
    {10800000, true}, {14400000, false}, {21600000, true}, {28800000, false}, {43200000, true},
    {64800000, false}};
// Days go on in 1, 1.5, 2, 3, 5 and 7.5 times a power of ten (1, 2 and 5 round).
constexpr double kDayMantissas[] = {1, 1.5, 2, 3, 5, 7.5};
// Enough powers of ten for any span a qint64 of milliseconds holds.
constexpr int kMaxDayPowers = 16;
constexpr int kTimeLabelMaxPx = 150;

qint64 floorDiv(qint64 a, qint64 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Every step in order, to `visit(stepMs, round)` until it returns true.
template <typename Visit> void forEachTimeStep(qint64 spanMs, Visit &&visit) {
  for (const ClockStep &step : kClockSteps)
    if (visit(double(step.ms), step.round))
      return;
  double power = 1;
  for (int i = 0; i < kMaxDayPowers; ++i, power *= 10)
    for (double m : kDayMantissas) {
      const double step = m * power * kDayMs;
      if (step >= double(spanMs) ? visit(double(spanMs), true)
                                 : visit(step, m == 1 || m == 2 || m == 5))
        return;
    }
  visit(double(spanMs), true);
}

// The roundest step that puts labels minSpacingPx to kTimeLabelMaxPx apart,
// else the smallest beyond minSpacingPx.
qint64 timeStep(qint64 spanMs, int widthPx, int minSpacingPx) {
  const double maxSpacing = std::max(double(kTimeLabelMaxPx), minSpacingPx * 1.875);
  qint64 smallest = 0, roundest = 0;
  forEachTimeStep(spanMs, [&](double step, bool round) {
    const double spacing = step * widthPx / double(spanMs);
    if (spacing < minSpacingPx)
      return false;
    if (smallest == 0)
      smallest = qint64(step);
    if (spacing > maxSpacing)
      return true;
    if (round) {
      roundest = qint64(step);
      return true;
    }
    return false;
  });
  return roundest > 0 ? roundest : smallest > 0 ? smallest : spanMs;
}

QDate localDate(qint64 ms) { return QDateTime::fromMSecsSinceEpoch(ms).date(); }

constexpr qint64 kHourMs = 3'600'000;
// Times within some eight thousand years, where the calendar holds.
constexpr qint64 kCalendarMs = 250'000'000'000'000;

// The instant a local clock shows as localMs (milliseconds since the epoch as
// if local time were UTC); a time a clock change skips or repeats is taken as
// the calendar takes it.
qint64 instantOf(qint64 localMs) {
  const QDateTime wall = QDateTime::fromMSecsSinceEpoch(localMs, Qt::UTC);
  return QDateTime(wall.date(), wall.time(), Qt::LocalTime).toMSecsSinceEpoch();
}

// Ticks of whole hours or days on the local clock, from firstLocal (the first
// step on it at or after fromMs, counted as instantOf counts): past a change of summer
// time they still fall on midnight (a fixed step from the view's start would
// put them an hour off). One clock time may name no instant or two, so each is
// taken only if it comes after the tick before.
std::vector<qint64> wallClockTicks(qint64 fromMs, qint64 toMs, qint64 step, qint64 offsetMs,
                                   qint64 firstLocal) {
  // A day's margin covers any change of the offset within the view.
  const qint64 count = std::min<qint64>(
      firstLocal < toMs + offsetMs + kDayMs ? (toMs + offsetMs + kDayMs - firstLocal) / step + 1 : 0,
      kMaxTicks + 2);
  std::vector<qint64> times;
  for (qint64 i = 0; i < count && int(times.size()) < kMaxTicks; ++i) {
    const qint64 t = instantOf(firstLocal + i * step);
    if (t >= toMs)
      break;
    if (t >= fromMs && (times.empty() || t > times.back()))
      times.push_back(t);
  }
  return times;
}

// A step of 1, 2 or 5 times a power of ten, at least `raw`.
double niceStepAbove(double raw) {
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  for (double m : {1.0, 2.0, 5.0})
    if (raw <= m * power)
      return m * power;
  return 10 * power;
}

// The step of 1, 2 or 5 times a power of ten nearest to `raw`, by ratio.
double niceStepNear(double raw) {
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  double best = power;
  for (double m : {2.0, 5.0, 10.0})
    if (std::abs(std::log(m * power / raw)) < std::abs(std::log(best / raw)))
      best = m * power;
  return best;
}

// The power of ten of a positive number, safe from log10's rounding at exact powers.
int decade(double v) { return int(std::floor(std::log10(v) + 1e-9)); }

} // namespace

TimeTicks timeTicks(qint64 fromMs, qint64 toMs, int widthPx, int minSpacingPx) {
  TimeTicks ticks;
  if (toMs <= fromMs || widthPx < 1)
    return ticks;
  const qint64 span = toMs - fromMs;
  const qint64 step = std::max<qint64>(1, timeStep(span, widthPx, std::max(1, minSpacingPx)));
  ticks.stepMs = step;
  ticks.showsTime = step % kDayMs != 0;
  ticks.showsDate = span > kDayMs || localDate(fromMs) != localDate(toMs - 1);
  // Steps fall on whole local minutes, hours and days, as a clock shows them.
  const qint64 offsetMs = qint64(QDateTime::fromMSecsSinceEpoch(fromMs).offsetFromUtc()) * 1000;
  const qint64 firstLocal = (floorDiv(fromMs + offsetMs - 1, step) + 1) * step;
  if (step % kHourMs == 0 && std::abs(fromMs) < kCalendarMs && std::abs(toMs) < kCalendarMs) {
    ticks.timesMs = wallClockTicks(fromMs, toMs, step, offsetMs, firstLocal);
    return ticks;
  }
  const qint64 first = firstLocal - offsetMs;
  const qint64 count =
      first < toMs ? std::min<qint64>((toMs - 1 - first) / step + 1, kMaxTicks) : 0;
  for (qint64 i = 0; i < count; ++i)
    ticks.timesMs.push_back(first + i * step);
  return ticks;
}

QString TimeTicks::timeText(qint64 timeMs) const {
  const QDateTime t = QDateTime::fromMSecsSinceEpoch(timeMs);
  if (stepMs % 1000 != 0)
    return t.toString(QStringLiteral("HH:mm:ss.zzz"));
  if (stepMs % 60000 != 0)
    return t.toString(QStringLiteral("HH:mm:ss"));
  return t.toString(QStringLiteral("HH:mm"));
}

QString TimeTicks::dateText(qint64 timeMs) const {
  return QDateTime::fromMSecsSinceEpoch(timeMs).toString(QStringLiteral("yyyy-MM-dd"));
}

ValueTicks valueTicks(double low, double high, int heightPx) {
  ValueTicks ticks;
  if (!(high > low) || !std::isfinite(high - low) || heightPx < 1)
    return ticks;
  const double largest = std::max(std::abs(low), std::abs(high));
  // No finer than the doubles there, so each label is a value of its own.
  const double resolution = std::nextafter(largest, INFINITY) - largest;
  constexpr double kLabelSpacingPx = 40;
  const double step =
      std::max(niceStepNear((high - low) / std::max(2.0, heightPx / kLabelSpacingPx)),
               niceStepAbove(resolution));
  if (!(step > 0) || !std::isfinite(step))
    return ticks;
  ticks.step = step;
  const double first = std::ceil(low / step);
  const double count = std::floor(high / step) - first + 1;
  for (qint64 i = 0; i < std::min(count, double(kMaxTicks)); ++i) {
    const double v = (first + double(i)) * step;
    if (v < low || v > high)
      continue; // rounded past an end
    ticks.values.push_back(std::abs(v) < step * 1e-6 ? 0.0 : v);
  }
  // Plain decimals while they stay short, else as many digits as the step asks.
  const int top = largest > 0 ? decade(largest) : 0, finest = decade(step);
  const int digits = std::max(top, 0) + 1 + std::max(0, -finest);
  if (digits <= 10 && finest >= -6) {
    ticks.format = 'f';
    ticks.precision = std::max(0, -finest);
  } else {
    ticks.format = 'e';
    ticks.precision = std::clamp(top - finest, 0, 16);
  }
  return ticks;
}

QString ValueTicks::text(double value) const { return QString::number(value, format, precision); }

std::pair<double, double> valueAxis(double low, double high) {
  if (!(low <= high))
    return {0, 1};
  low = std::clamp(low, -kAxisLimit, kAxisLimit);
  high = std::clamp(high, -kAxisLimit, kAxisLimit);
  const double margin = low < high ? (high - low) * 0.05 : std::abs(low) * 0.05;
  if (low - margin < high + margin)
    return {low - margin, high + margin};
  // Equal values a margin cannot widen: 0, or the tiniest numbers.
  return {low - 1, high + 1};
}

double flattening(const std::vector<std::pair<double, double>> &ranges) {
  if (ranges.size() < 2)
    return 1;
  double lowest = INFINITY, highest = -INFINITY, narrowest = INFINITY;
  for (auto [low, high] : ranges) {
    low = std::clamp(low, -kAxisLimit, kAxisLimit);
    high = std::clamp(high, -kAxisLimit, kAxisLimit);
    lowest = std::min(lowest, low);
    highest = std::max(highest, high);
    narrowest = std::min(narrowest, high - low);
  }
  const double span = highest - lowest;
  if (!(span > 0))
    return 1;
  return narrowest > 0 ? span / narrowest : INFINITY;
}

} // namespace qrl
