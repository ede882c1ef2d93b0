#pragma once

#include <QtGlobal>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

// Ends the test program with a message when the scope it guards runs past its
// bound, so a hang on the GUI thread fails the test instead of hanging it.
class Watchdog {
public:
  explicit Watchdog(std::chrono::seconds bound, const char *what)
      : m_thread([this, bound, what] {
          std::unique_lock lock(m_mutex);
          if (!m_finished.wait_for(lock, bound, [this] { return m_done; }))
            qFatal("Watchdog: %s still running after %lld s", what, qint64(bound.count()));
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(m_mutex);
      m_done = true;
    }
    m_finished.notify_one();
    m_thread.join();
  }
  Watchdog(const Watchdog &) = delete;
  Watchdog &operator=(const Watchdog &) = delete;

private:
  std::mutex m_mutex;
  std::condition_variable m_finished;
  bool m_done = false;
  std::thread m_thread; // last: it starts once the members it reads exist
};
