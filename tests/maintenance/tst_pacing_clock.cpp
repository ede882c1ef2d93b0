// The one timer many links pace on: each member is called when due, never
// early, keeps its own spacing, and one that left is never called.

#include "maintenance/pacingclock.h"

#include <QTest>

#include <memory>
#include <vector>

using namespace qrl;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::chrono::milliseconds kInterval{20};

// Asks again an interval after each call, as the exchange's pump does.
struct Ticker : PacingClock::Member {
  explicit Ticker(PacingClock &clock, int ticks) : clock(clock), left(ticks) {}
  ~Ticker() { clock.cancel(*this); }

  void start(Clock::time_point due) {
    this->due = due;
    clock.schedule(*this, due);
  }
  void clockDue() override {
    const auto now = Clock::now();
    early = early || now < due;
    calls << now;
    if (--left > 0)
      start(now + kInterval);
  }

  PacingClock &clock;
  int left;
  Clock::time_point due;
  bool early = false;
  QList<Clock::time_point> calls;
};

} // namespace

class TestPacingClock : public QObject {
  Q_OBJECT
private slots:
  // Hundreds of members, their first ticks spread over one interval: every one
  // is served each time, on time or later, an interval apart at least.
  void manyMembersKeepTheirSpacing() {
    PacingClock clock;
    constexpr int kMembers = 300;
    constexpr int kTicks = 8;
    std::vector<std::unique_ptr<Ticker>> members;
    const auto start = Clock::now();
    for (int i = 0; i < kMembers; ++i) {
      members.push_back(std::make_unique<Ticker>(clock, kTicks));
      members.back()->start(start + kInterval * i / kMembers);
    }
    QTRY_VERIFY_WITH_TIMEOUT(clock.memberCount() == 0, 5000);
    for (const auto &member : members) {
      QVERIFY(!member->early);
      QCOMPARE(member->calls.size(), kTicks);
      for (int i = 1; i < kTicks; ++i)
        QVERIFY(member->calls[i] - member->calls[i - 1] >= kInterval);
    }
  }

  // A member cancelled, or gone, is not called; moving one earlier is heard.
  void cancelledAndMovedMembers() {
    PacingClock clock;
    Ticker kept(clock, 1), cancelled(clock, 1), moved(clock, 1);
    auto gone = std::make_unique<Ticker>(clock, 1);
    const auto later = Clock::now() + std::chrono::seconds{60};
    kept.start(Clock::now() + kInterval);
    cancelled.start(Clock::now() + kInterval);
    gone->start(Clock::now() + kInterval);
    moved.start(later);
    clock.cancel(cancelled);
    gone.reset();
    moved.start(Clock::now() + kInterval);
    QVERIFY(clock.scheduled(moved));
    QTRY_VERIFY_WITH_TIMEOUT(kept.calls.size() == 1 && moved.calls.size() == 1, 5000);
    QTest::qWait(int(kInterval.count()) * 3);
    QVERIFY(cancelled.calls.isEmpty());
    QCOMPARE(clock.memberCount(), 0);
  }
};

QTEST_GUILESS_MAIN(TestPacingClock)
#include "tst_pacing_clock.moc"
