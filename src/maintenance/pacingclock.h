#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <map>

namespace qrl {

// One timer for many members, each called once when the time it named is due,
// earliest first. A window's exchange owns a clock of its own; a fleet run gives
// thousands of links one, so the event loop keeps one timer instead of one a link.
// A member is never called early; one the loop serves late is not made up for.
class PacingClock : public QObject {
  Q_OBJECT
public:
  using Time = std::chrono::steady_clock::time_point;
  class Member;

private:
  // The members due within one millisecond, called together at its end: the
  // timer counts no finer, and thousands of links then share a few queues
  // instead of a tree node each.
  struct Bucket {
    Member *first = nullptr;
    Member *last = nullptr;
  };
  using Buckets = std::map<Time, Bucket>;

public:
  class Member {
  public:
    Member() = default;
    Member(const Member &) = delete;
    Member &operator=(const Member &) = delete;
    // Called from the clock's timer once `due` has passed.
    virtual void clockDue() = 0;

  protected:
    ~Member() = default;

  private:
    friend class PacingClock;
    // Where it waits: its millisecond's queue, and its neighbours there.
    bool m_scheduled = false;
    Buckets::iterator m_bucket;
    Member *m_prev = nullptr;
    Member *m_next = nullptr;
  };

  explicit PacingClock(QObject *parent = nullptr);
  ~PacingClock() override;

  // Calls `member` once at or after `due`, in place of what it asked before.
  void schedule(Member &member, Time due);
  void cancel(Member &member);
  bool scheduled(const Member &member) const { return member.m_scheduled; }
  int memberCount() const { return m_count; }

private:
  void unlink(Member &member);
  void fire();
  void rearm();

  Buckets m_buckets;
  int m_count = 0;
  QTimer m_timer;
  bool m_firing = false;
};

} // namespace qrl
