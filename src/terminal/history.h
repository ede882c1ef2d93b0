#pragma once

#include <QtGlobal>

#include <cstddef>
#include <vector>

namespace qrl {

// Rows that scrolled off the top of the screen, oldest first, as they were
// drawn. A ring of fixed-size rows: memory grows with use up to the capacity
// and never beyond, and pushing a row costs one copy.
class ScreenHistory {
public:
  static constexpr int kColumns = 160;
  static constexpr int kDefaultRows = 10000;
  static constexpr int kMaxRows = 100000;
  // The cells and one byte saying the row runs on into the next (a wrap).
  static constexpr int kRowBytes = kColumns + 1;

  int capacity() const { return m_capacity; }
  // Keeps the newest rows that still fit; 0 keeps nothing.
  void setCapacity(int rows);
  int count() const { return m_count; }
  void push(const char *cells, bool wrapped);
  // Index 0 is the oldest row kept.
  const char *row(int index) const { return m_rows.data() + slot(index) * kRowBytes; }
  bool wrapped(int index) const { return row(index)[kColumns] != 0; }
  void clear();
  // What the rows take now; at most capacity() * kRowBytes.
  std::size_t bytesInUse() const { return m_rows.capacity(); }

private:
  int slot(int index) const {
    const int s = m_start + index;
    return s >= m_capacity ? s - m_capacity : s;
  }

  std::vector<char> m_rows;
  int m_capacity = kDefaultRows;
  int m_count = 0;
  // Slot of the oldest row once the ring is full; 0 until then.
  int m_start = 0;
};

} // namespace qrl
