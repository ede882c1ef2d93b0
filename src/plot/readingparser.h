#pragma once

#include <QByteArrayView>

#include <array>
#include <vector>

namespace qrl {

// One value read from a received line, named as the line names it or, in a
// line of plain numbers, by its field's number.
struct Reading {
  // Points into the parsed line: copy it before the line goes. Empty for a field.
  QByteArrayView name;
  double value = 0;
  qsizetype field = 0; // from 1, for a field of a line of plain numbers
  // What follows the number up to a blank or separator ("V" of "12.6V"), into
  // the line too; empty when none or longer than kMaxUnitBytes.
  QByteArrayView unit;
};

constexpr qsizetype kMaxUnitBytes = 16;

// Room for a field's number as text.
using FieldDigits = std::array<char, 24>;
// The name of a reading's series: its own, or its field's number written in
// `digits`, which must outlive the view.
QByteArrayView seriesName(const Reading &reading, FieldDigits &digits);

// Readings in a logger's text line. Every "name=value" or "name: value" pair
// gives a reading called name (a name starts with a letter or '_' and goes on
// with letters, digits, '_' or '.'); a line with no pair whose fields, split at
// commas, semicolons, tabs or blanks, are all numbers gives readings "1", "2",
// ... counted by field (an empty field between two commas still counts);
// the whole line is judged, however many fields it has.
// Numbers are decimal with optional sign, point and exponent, and may carry a
// unit after them ("12.6V", "48%", "21.5\xf8C": no digits, signs or points). Dates and times
// ("2026-12-14", "10:38:15") are not readings, in a pair or as a field. Anything else gives
// nothing. `readings` is cleared first; its capacity is reused, so a caller that keeps it allocates
// nothing per line.
void parseReadings(QByteArrayView line, std::vector<Reading> &readings);

} // namespace qrl
