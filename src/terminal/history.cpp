#include "terminal/history.h"

#include <algorithm>
#include <cstring>

namespace qrl {
namespace {
// The first allocation: enough for a few screens, small for a quiet session.
constexpr int kFirstRows = 256;
} // namespace

void ScreenHistory::setCapacity(int rows) {
  rows = std::clamp(rows, 0, kMaxRows);
  if (rows == m_capacity)
    return;
  const int keep = std::min(m_count, rows);
  std::vector<char> kept(static_cast<std::size_t>(keep) * kRowBytes);
  for (int i = 0; i < keep; ++i)
    std::memcpy(kept.data() + std::size_t(i) * kRowBytes, row(m_count - keep + i), kRowBytes);
  m_rows = std::move(kept);
  m_capacity = rows;
  m_count = keep;
  m_start = 0;
}

void ScreenHistory::push(const char *cells, bool wrapped) {
  if (m_capacity == 0)
    return;
  char *to;
  if (m_count < m_capacity) {
    const std::size_t needed = std::size_t(m_count + 1) * kRowBytes;
    if (m_rows.size() < needed) {
      // Doubling keeps pushes cheap on average; the capacity caps it.
      const int rows = std::min(m_capacity, std::max(kFirstRows, 2 * m_count));
      // Reserved first: resize alone may round the allocation up past the capacity.
      m_rows.reserve(std::size_t(rows) * kRowBytes);
      m_rows.resize(std::size_t(rows) * kRowBytes);
    }
    to = m_rows.data() + std::size_t(m_count) * kRowBytes;
    ++m_count;
  } else {
    to = m_rows.data() + std::size_t(m_start) * kRowBytes;
    m_start = m_start + 1 == m_capacity ? 0 : m_start + 1;
  }
  std::memcpy(to, cells, kColumns);
  to[kColumns] = wrapped ? 1 : 0;
  // The next row goes right after this one: fetching it now hides the cache
  // miss of a ring far larger than the cache behind the screen's own work.
  const char *next = to + kRowBytes;
  if (next + kRowBytes <= m_rows.data() + m_rows.size())
    for (int offset = 0; offset < kRowBytes; offset += 64)
      __builtin_prefetch(next + offset, 1);
}

void ScreenHistory::clear() {
  m_rows.clear();
  m_rows.shrink_to_fit();
  m_count = 0;
  m_start = 0;
}

} // namespace qrl
