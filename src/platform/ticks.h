#pragma once

#include <QString>

#include <chrono>

namespace qrl {

// Every wait for a peer is counted in ticks. Tests shorten the tick so that
// protocol time-outs run in milliseconds instead of minutes.
constexpr std::chrono::milliseconds kDefaultTick{55};

std::chrono::milliseconds tickLength();
void setTickLength(std::chrono::milliseconds tick);

// The wall-clock length of `count` ticks.
std::chrono::milliseconds ticks(int count);

// A fixed wait (the 100 ms pump, the 5000 ms camera close ...) scaled by the
// same factor as the tick, so a shortened tick shortens it too.
std::chrono::milliseconds scaled(std::chrono::milliseconds wait);

// A wait in seconds as messages give it, `digits` significant digits at most:
// "7.92", "10".
QString secondsText(std::chrono::milliseconds wait, int digits = 3);

} // namespace qrl
