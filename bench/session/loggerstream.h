#pragma once

#include <cstddef>

// Printable lines of 78 characters ended by CR LF, as a logger prints them; the
// same bytes for the same size, so a run can be checked against its capture.
// Buffer is any byte container built from (size, fill) with operator[].
template <class Buffer> Buffer makeLoggerStream(std::size_t size) {
  Buffer data(size, ' ');
  unsigned seed = 12345;
  for (std::size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    const int column = int(i % 80);
    data[i] = column == 78 ? '\r' : column == 79 ? '\n' : char(0x20 + (seed >> 16) % 95);
  }
  return data;
}
