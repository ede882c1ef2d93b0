#pragma once

#include <QByteArrayView>

#include <vector>

namespace qrl {

// One value read from a received line, named as the line names it.
struct Reading {
  // Points into the parsed line: copy it before the line goes.
  QByteArrayView name;
  double value = 0;
};

// Readings in a logger's text line. Every "name=value" or "name: value" pair
// gives a reading called name (a name starts with a letter or '_' and goes on
// with letters, digits, '_' or '.'); a line with no pair whose fields, split at
// commas, semicolons, tabs or blanks, are all numbers gives readings "1", "2",
// ... counted by field (an empty field between two commas still counts).
// Numbers are decimal with optional sign, point and exponent, and may carry a
// unit after them ("12.6V"). Dates and times ("2026-12-14", "10:38:15") are
// not readings, in a pair or as a field. Anything else gives nothing.
// `readings` is cleared first; its capacity is reused, so a caller that keeps
// it allocates nothing per line.
void parseReadings(QByteArrayView line, std::vector<Reading> &readings);

} // namespace qrl
