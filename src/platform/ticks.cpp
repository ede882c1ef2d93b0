/*
 * Keeps one process-wide tick length, at least 1 ms, and derives waits from it.
 */
#include "platform/ticks.h"

#include <algorithm>

namespace qrl {
namespace {
std::chrono::milliseconds g_tick = kDefaultTick;
}

std::chrono::milliseconds tickLength() { return g_tick; }

void setTickLength(std::chrono::milliseconds tick) {
  g_tick = std::max(tick, std::chrono::milliseconds{1});
}

std::chrono::milliseconds ticks(int count) { return g_tick * count; }

std::chrono::milliseconds scaled(std::chrono::milliseconds wait) {
  // Multiplying first keeps the precision of the integer division: with a 1 ms tick, 5000 ms
  // becomes 5000 / 55 = 90 ms, and 50 ms would become 0 but is raised to 1.
  return std::max(std::chrono::milliseconds{1}, wait * g_tick.count() / kDefaultTick.count());
}

QString secondsText(std::chrono::milliseconds wait, int digits) {
  return QString::number(double(wait.count()) / 1000.0, 'g', digits);
}

} // namespace qrl
