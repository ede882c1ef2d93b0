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
  for (auto &[due, member] : m_due)
    member->m_slot.reset();
}

void PacingClock::schedule(Member &member, Time due) {
  const bool wasFirst = member.m_slot && *member.m_slot == m_due.begin();
  if (member.m_slot)
    m_due.erase(*member.m_slot);
  member.m_slot = m_due.emplace(due, &member);
  if (wasFirst || *member.m_slot == m_due.begin())
    rearm();
}

void PacingClock::cancel(Member &member) {
  if (!member.m_slot)
    return;
  const bool wasFirst = *member.m_slot == m_due.begin();
  m_due.erase(*member.m_slot);
  member.m_slot.reset();
  if (wasFirst)
    rearm();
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
  while (!m_due.empty()) {
    if (m_due.begin()->first > now) {
      now = clock::now();
      if (m_due.begin()->first > now || now - began >= kLongestTick)
        return;
    }
    Member *member = m_due.begin()->second;
    m_due.erase(m_due.begin());
    member->m_slot.reset();
    member->clockDue();
    if (!self)
      return;
  }
}

void PacingClock::rearm() {
  if (m_firing)
    return; // once, when the tick is done
  if (m_due.empty()) {
    m_timer.stop();
    return;
  }
  using namespace std::chrono;
  const auto left = ceil<milliseconds>(m_due.begin()->first - steady_clock::now());
  m_timer.start(std::max(left, milliseconds{0}));
}

} // namespace qrl
