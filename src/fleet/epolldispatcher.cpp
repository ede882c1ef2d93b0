#include "fleet/epolldispatcher.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace qrl {
namespace {

constexpr int kEventsPerPass = 256;

} // namespace

EpollDispatcher::EpollDispatcher()
    : m_epoll(::epoll_create1(EPOLL_CLOEXEC)), m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (m_epoll < 0 || m_wake < 0)
    qFatal("qrl-fleet: cannot set up the event loop: %s", strerror(errno));
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = m_wake;
  ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, m_wake, &event);
}

EpollDispatcher::~EpollDispatcher() {
  ::close(m_wake);
  ::close(m_epoll);
}

bool EpollDispatcher::processEvents(QEventLoop::ProcessEventsFlags flags) {
  m_interrupted = false;
  emit awake();
  QCoreApplication::sendPostedEvents();
  // A post from here on writes to the wake-up descriptor, so waiting is safe.
  const bool wait = flags.testFlag(QEventLoop::WaitForMoreEvents) && !m_interrupted;
  const int timeout = wait ? waitMs() : 0;
  if (timeout != 0)
    emit aboutToBlock();
  epoll_event events[kEventsPerPass];
  int count = ::epoll_wait(m_epoll, events, kEventsPerPass, timeout);
  if (count < 0)
    count = 0; // EINTR: a signal; its handler wrote to a socket pair we watch
  std::vector<QSocketNotifier *> ready;
  bool woken = false;
  for (int i = 0; i < count; ++i) {
    const int fd = events[i].data.fd;
    if (fd == m_wake) {
      eventfd_t value = 0;
      ::eventfd_read(m_wake, &value);
      // After the read: a post from here on writes again. One from before is
      // in the queue that the next pass sends before it waits.
      m_wakePending.store(false);
      woken = true;
      continue;
    }
    const auto watch = m_watches.find(fd);
    if (watch == m_watches.end())
      continue;
    const uint32_t got = events[i].events;
    // As with poll: a hang-up or an error is news for the reader and the writer.
    const bool failed = got & (EPOLLHUP | EPOLLERR);
    QSocketNotifier *const *notifiers = watch->second.notifiers;
    if (notifiers[QSocketNotifier::Read] && ((got & EPOLLIN) || failed))
      ready.push_back(notifiers[QSocketNotifier::Read]);
    if (notifiers[QSocketNotifier::Write] && ((got & EPOLLOUT) || failed))
      ready.push_back(notifiers[QSocketNotifier::Write]);
    if (notifiers[QSocketNotifier::Exception] && (got & EPOLLPRI))
      ready.push_back(notifiers[QSocketNotifier::Exception]);
  }
  bool handled = woken;
  if (!flags.testFlag(QEventLoop::ExcludeSocketNotifiers))
    handled = activateSockets(ready) || handled;
  return activateTimers() || handled;
}

bool EpollDispatcher::activateSockets(std::vector<QSocketNotifier *> &ready) {
  m_ready.push_back(&ready);
  for (QSocketNotifier *&notifier : ready) {
    if (!notifier)
      continue; // unregistered by an earlier handler
    QSocketNotifier *target = std::exchange(notifier, nullptr);
    QEvent event(QEvent::SockAct);
    QCoreApplication::sendEvent(target, &event);
  }
  m_ready.pop_back();
  return !ready.empty();
}

// Each timer due when the pass began fires once; one that a handler stopped or
// started again meanwhile waits for its new time.
bool EpollDispatcher::activateTimers() {
  const Time now = std::chrono::steady_clock::now();
  std::vector<int> due;
  for (auto it = m_due.begin(); it != m_due.end() && it->first <= now; ++it)
    due.push_back(it->second);
  for (const int id : due) {
    const auto timer = m_timers.find(id);
    if (timer == m_timers.end() || timer->second.due->first > now)
      continue;
    Timer &t = timer->second;
    // A late timer does not catch up in a burst.
    Time next = t.due->first + t.interval;
    if (next <= now)
      next = now + t.interval;
    m_due.erase(t.due);
    t.due = m_due.emplace(next, id);
    QTimerEvent event(id);
    QCoreApplication::sendEvent(t.object, &event);
  }
  return !due.empty();
}

int EpollDispatcher::waitMs() const {
  if (m_due.empty())
    return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_due.begin()->first -
                                                                 std::chrono::steady_clock::now());
  return int(std::clamp<qint64>(left.count(), 0, std::numeric_limits<int>::max()));
}

void EpollDispatcher::registerSocketNotifier(QSocketNotifier *notifier) {
  const int fd = int(notifier->socket());
  const auto [watch, added] = m_watches.try_emplace(fd);
  watch->second.notifiers[notifier->type()] = notifier;
  updateWatch(fd, added);
}

void EpollDispatcher::unregisterSocketNotifier(QSocketNotifier *notifier) {
  const int fd = int(notifier->socket());
  const auto watch = m_watches.find(fd);
  if (watch != m_watches.end() && watch->second.notifiers[notifier->type()] == notifier) {
    watch->second.notifiers[notifier->type()] = nullptr;
    updateWatch(fd);
  }
  for (std::vector<QSocketNotifier *> *ready : m_ready)
    std::replace(ready->begin(), ready->end(), notifier, static_cast<QSocketNotifier *>(nullptr));
}

// A descriptor closed while watched has left the epoll set by itself, and its
// number may be back as a new socket: a failed change is made as an addition.
// A descriptor new to us is added at once.
void EpollDispatcher::updateWatch(int fd, bool added) {
  Watch &watch = m_watches[fd];
  epoll_event event{};
  event.data.fd = fd;
  if (watch.notifiers[QSocketNotifier::Read])
    event.events |= EPOLLIN;
  if (watch.notifiers[QSocketNotifier::Write])
    event.events |= EPOLLOUT;
  if (watch.notifiers[QSocketNotifier::Exception])
    event.events |= EPOLLPRI;
  if (event.events == 0) {
    ::epoll_ctl(m_epoll, EPOLL_CTL_DEL, fd, nullptr);
    m_watches.erase(fd);
    return;
  }
  if (added && ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event) == 0)
    return;
  if (::epoll_ctl(m_epoll, EPOLL_CTL_MOD, fd, &event) != 0 && errno == ENOENT)
    ::epoll_ctl(m_epoll, EPOLL_CTL_ADD, fd, &event);
}

void EpollDispatcher::registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                                    QObject *object) {
  unregisterTimer(timerId);
  const std::chrono::milliseconds every{std::max<qint64>(interval, 0)};
  const auto due = m_due.emplace(std::chrono::steady_clock::now() + every, timerId);
  m_timers.emplace(timerId, Timer{object, every, timerType, due});
}

bool EpollDispatcher::unregisterTimer(int timerId) {
  const auto timer = m_timers.find(timerId);
  if (timer == m_timers.end())
    return false;
  m_due.erase(timer->second.due);
  m_timers.erase(timer);
  return true;
}

bool EpollDispatcher::unregisterTimers(QObject *object) {
  bool any = false;
  for (auto timer = m_timers.begin(); timer != m_timers.end();) {
    if (timer->second.object != object) {
      ++timer;
      continue;
    }
    m_due.erase(timer->second.due);
    timer = m_timers.erase(timer);
    any = true;
  }
  return any;
}

QList<QAbstractEventDispatcher::TimerInfo>
EpollDispatcher::registeredTimers(QObject *object) const {
  QList<TimerInfo> timers;
  for (const auto &[id, timer] : m_timers)
    if (timer.object == object)
      timers.append(TimerInfo(id, int(timer.interval.count()), timer.type));
  return timers;
}

int EpollDispatcher::remainingTime(int timerId) {
  const auto timer = m_timers.find(timerId);
  if (timer == m_timers.end())
    return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(timer->second.due->first -
                                                                 std::chrono::steady_clock::now());
  return int(std::max<qint64>(left.count(), 0));
}

void EpollDispatcher::wakeUp() {
  if (!m_wakePending.exchange(true))
    ::eventfd_write(m_wake, 1);
}

void EpollDispatcher::interrupt() {
  m_interrupted = true;
  wakeUp();
}

} // namespace qrl
