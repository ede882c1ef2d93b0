#pragma once

#include <QAbstractEventDispatcher>

#include <atomic>
#include <chrono>
#include <map>
#include <unordered_map>
#include <vector>

namespace qrl {

// The event loop of the fleet tool and of the logger simulator. Qt's own looks
// at every socket on each pass and keeps its timers in a list it searches: with
// thousands of links each event then costs as much as the links together. This
// one asks epoll for the sockets that are ready and keeps timers ordered by when
// they are due, so an event costs the same whatever the number of links. Main
// thread only.
class EpollDispatcher : public QAbstractEventDispatcher {
public:
  EpollDispatcher();
  ~EpollDispatcher() override;

  bool processEvents(QEventLoop::ProcessEventsFlags flags) override;
  void registerSocketNotifier(QSocketNotifier *notifier) override;
  void unregisterSocketNotifier(QSocketNotifier *notifier) override;
  void registerTimer(int timerId, qint64 interval, Qt::TimerType timerType,
                     QObject *object) override;
  bool unregisterTimer(int timerId) override;
  bool unregisterTimers(QObject *object) override;
  QList<TimerInfo> registeredTimers(QObject *object) const override;
  int remainingTime(int timerId) override;
  void wakeUp() override;
  void interrupt() override;

private:
  using Time = std::chrono::steady_clock::time_point;
  struct Timer {
    QObject *object;
    std::chrono::milliseconds interval;
    Qt::TimerType type;
    std::multimap<Time, int>::iterator due;
  };
  // The notifiers of one descriptor: read, write, exception.
  struct Watch {
    QSocketNotifier *notifiers[3] = {};
  };

  void updateWatch(int fd, bool added = false);
  int waitMs() const;
  bool activateSockets(std::vector<QSocketNotifier *> &ready);
  bool activateTimers();

  int m_epoll = -1;
  int m_wake = -1;
  // A wake-up written and not yet read: Qt asks for one with every posted
  // event, and one write wakes the loop for all of them.
  std::atomic<bool> m_wakePending{false};
  bool m_interrupted = false;
  std::unordered_map<int, Watch> m_watches;
  // Notifiers about to be told (one list a pass, passes may nest); one that
  // is unregistered meanwhile is nulled there.
  std::vector<std::vector<QSocketNotifier *> *> m_ready;
  std::unordered_map<int, Timer> m_timers;
  std::multimap<Time, int> m_due;
};

} // namespace qrl
