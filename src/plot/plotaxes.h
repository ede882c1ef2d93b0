#pragma once

#include <QString>

#include <vector>

namespace qrl {

// Where the plot's axes put their labels, and what the labels say. Every loop
// counts whole steps up to kMaxTicks, so no value or time, however large,
// tiny or equal to the last, makes one run long.
constexpr int kMaxTicks = 1000;

// Time labels at a step a reader counts in (seconds, minutes, hours, days),
// each at least minSpacingPx apart and, with minSpacingPx at most 80, at most
// 150 px apart.
struct TimeTicks {
  std::vector<qint64> timesMs;
  qint64 stepMs = 0;
  // Each label's lines: the clock time unless the step is whole days, and the
  // date when the view passes a local midnight or spans more than a day.
  bool showsTime = true;
  bool showsDate = false;
  QString timeText(qint64 timeMs) const;
  QString dateText(qint64 timeMs) const;
};
constexpr int kTimeLabelMinPx = 80;
TimeTicks timeTicks(qint64 fromMs, qint64 toMs, int widthPx, int minSpacingPx = kTimeLabelMinPx);

// Value labels at 1, 2 or 5 times a power of ten, about 40 px apart (25 to 63), all with
// one number of decimals: enough to tell neighbouring labels apart, and no
// step finer than the values can tell apart.
struct ValueTicks {
  std::vector<double> values;
  double step = 0;
  char format = 'f'; // as QString::number takes it
  int precision = 0;
  QString text(double value) const;
};
ValueTicks valueTicks(double low, double high, int heightPx);

// The value axis of [low, high] (from the readings drawn): a margin round it
// and never empty, within +-kAxisLimit, so its span stays finite (that of two
// doubles need not be).
constexpr double kAxisLimit = 1e307;
std::pair<double, double> valueAxis(double low, double high);

// How much series drawn on one axis flatten each other: the axis' span over
// that of the series that fills least of it (each series given as its [low,
// high]); 1 for fewer than two series or one value, infinite for a flat series
// among others.
double flattening(const std::vector<std::pair<double, double>> &ranges);

} // namespace qrl
