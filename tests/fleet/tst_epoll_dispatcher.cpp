// The event loop of qrl-fleet and the simulator: events posted from another
// thread all arrive while the loop waits, a descriptor number that comes back
// as a new socket is watched again, and timers fire in order and not early.

#include "fleet/epolldispatcher.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSocketNotifier>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <memory>

#include <sys/socket.h>
#include <unistd.h>

using namespace qrl;

namespace {

struct SocketPair {
  int fds[2] = {-1, -1};
  SocketPair() { ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds); }
  ~SocketPair() {
    for (int fd : fds)
      if (fd >= 0)
        ::close(fd);
  }
  void closeBoth() {
    for (int &fd : fds) {
      ::close(fd);
      fd = -1;
    }
  }
};

} // namespace

class TestEpollDispatcher : public QObject {
  Q_OBJECT
private slots:
  // Many posts from a worker, some after the loop has fallen asleep with
  // nothing else to wake it (no timer but a 10 s guard): every one arrives, and
  // the last one ends the loop at once instead of at the guard.
  void postsFromAnotherThreadWakeTheLoop() {
    constexpr int kPosts = 20000;
    int delivered = 0;
    QObject receiver;
    QEventLoop loop;
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    std::unique_ptr<QThread> worker(QThread::create([&] {
      for (int i = 1; i <= kPosts; ++i) {
        if (i % 1000 == 0 || i == kPosts)
          QThread::msleep(20);
        QMetaObject::invokeMethod(
            &receiver,
            [&] {
              if (++delivered == kPosts)
                loop.quit();
            },
            Qt::QueuedConnection);
      }
    }));
    QElapsedTimer clock;
    clock.start();
    worker->start();
    loop.exec();
    worker->wait();
    QCOMPARE(delivered, kPosts);
    QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
  }

  // Closing a watched socket drops it from epoll behind our back; the number,
  // handed out again while the old notifier still stands, must be watched as
  // the new socket, and the old notifier's end must not drop the new watch.
  void aReusedDescriptorIsWatchedAgain() {
    auto first = std::make_unique<SocketPair>();
    const int number = first->fds[0];
    auto stale = std::make_unique<QSocketNotifier>(number, QSocketNotifier::Read);
    first->closeBoth();
    SocketPair second;
    QCOMPARE(second.fds[0], number);
    QSocketNotifier fresh(second.fds[0], QSocketNotifier::Read);
    int reads = 0;
    connect(&fresh, &QSocketNotifier::activated, this, [&] {
      char c;
      while (::read(second.fds[0], &c, 1) == 1)
        ++reads;
    });
    QCOMPARE(::write(second.fds[1], "x", 1), ssize_t(1));
    QTRY_COMPARE_WITH_TIMEOUT(reads, 1, 2000);
    stale.reset();
    QCOMPARE(::write(second.fds[1], "y", 1), ssize_t(1));
    QTRY_COMPARE_WITH_TIMEOUT(reads, 2, 2000);
  }

  void timersFireInOrderAndNotEarly() {
    QElapsedTimer clock;
    clock.start();
    QList<int> order;
    QList<qint64> at;
    for (int ms : {60, 20, 40, 0}) {
      QTimer::singleShot(ms, Qt::PreciseTimer, this, [&, ms] {
        order << ms;
        at << clock.elapsed();
      });
    }
    QTRY_COMPARE_WITH_TIMEOUT(order.size(), 4, 3000);
    QCOMPARE(order, (QList<int>{0, 20, 40, 60}));
    for (int i = 0; i < 4; ++i)
      QVERIFY2(at[i] >= order[i], qPrintable(QString::number(at[i])));
  }
};

int main(int argc, char *argv[]) {
  QCoreApplication::setEventDispatcher(new EpollDispatcher);
  QCoreApplication app(argc, argv);
  TestEpollDispatcher test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_epoll_dispatcher.moc"
