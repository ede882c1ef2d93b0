#include "maintenance/pacingclock.h"

#include <QPointer>
#include <QScopeGuard>

#include <algorithm>

namespace qrl {
namespace {

// One tick's work at most, so the sockets are read between ticks.
constexpr std::chrono::milliseconds kLongestTick{5};

} // namespace

PacingClock::PacingClock(QObject *parent) : QObject(parent) {
  // A coarse timer may run 5 % late, which the pacing would lose for good.
  m_timer.setTimerType(Qt::PreciseTimer);
  m_timer.setSingleShot(true);
  connect(&m_timer, &QTimer::timeout, this, &PacingClock::fire);
}

PacingClock::~PacingClock() {
  for (auto &[at, bucket] : m_buckets)
    for (Member *member = bucket.first; member; member = member->m_next)
      member->m_scheduled = false;
}

void PacingClock::schedule(Member &member, Time due) {
  const Time first = m_buckets.empty() ? Time::max() : m_buckets.begin()->first;
  if (member.m_scheduled)
    unlink(member);
  const Time at{std::chrono::ceil<std::chrono::milliseconds>(due.time_since_epoch())};
  member.m_bucket = m_buckets.try_emplace(at).first;
  Bucket &bucket = member.m_bucket->second;
  member.m_scheduled = true;
  member.m_prev = bucket.last;
  member.m_next = nullptr;
  (bucket.last ? bucket.last->m_next : bucket.first) = &member;
  bucket.last = &member;
  ++m_count;
  if (m_buckets.begin()->first != first)
    rearm();
}

void PacingClock::cancel(Member &member) {
  if (!member.m_scheduled)
    return;
  const Time first = m_buckets.begin()->first;
  unlink(member);
  if (m_buckets.empty() || m_buckets.begin()->first != first)
    rearm();
}

void PacingClock::unlink(Member &member) {
  const auto bucket = member.m_bucket;
  (member.m_prev ? member.m_prev->m_next : bucket->second.first) = member.m_next;
  (member.m_next ? member.m_next->m_prev : bucket->second.last) = member.m_prev;
  if (!bucket->second.first)
    m_buckets.erase(bucket);
  member.m_scheduled = false;
  member.m_prev = member.m_next = nullptr;
  --m_count;
}

// Serves everyone due, also those who became due meanwhile, so a busy clock
// does not go round the event loop for each few; after kLongestTick the loop
// gets its turn. A member that asks again from its call is due an interval
// later, so it is not served twice.
void PacingClock::fire() {
  using clock = std::chrono::steady_clock;
  const Time began = clock::now();
  Time now = began;
  QPointer<PacingClock> self(this);
  m_firing = true;
  // A member's error still leaves the clock ticking for the others.
  const auto done = qScopeGuard([this, self] {
    if (!self)
      return;
    m_firing = false;
    rearm();
  });
  while (!m_buckets.empty()) {
    if (m_buckets.begin()->first > now) {
      now = clock::now();
      if (m_buckets.begin()->first > now || now - began >= kLongestTick)
        return;
    }
    Member *member = m_buckets.begin()->second.first;
    unlink(*member);
    member->clockDue();
    if (!self)
      return;
  }
}

void PacingClock::rearm() {
  if (m_firing)
    return; // once, when the tick is done
  if (m_buckets.empty()) {
    m_timer.stop();
    return;
  }
  using namespace std::chrono;
  const auto left = ceil<milliseconds>(m_buckets.begin()->first - steady_clock::now());
  m_timer.start(std::max(left, milliseconds{0}));
}

} // namespace qrl
