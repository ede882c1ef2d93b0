#pragma once

#include <QByteArray>

namespace qrl {

// The firmware version in a logger's banner: blanks and controls trimmed, then
// the longest leading decimal number, read in the C locale; 0 when none.
double parseLoggerVersion(const QByteArray &data);

} // namespace qrl
