#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>

class QFileSystemWatcher;
class QTimer;

namespace qrl {

// Brings a dropped link back by itself for a session that asks for it: waits
// for a serial device to come back, or retries a socket with a growing pause.
// It decides when; the session does the connecting and the status line.
class AutoReconnect : public QObject {
  Q_OBJECT
public:
  // `attempt` connects again the way the user's Connect would and says whether
  // the port is open afterwards; `status` shows a status-line suffix.
  AutoReconnect(std::function<bool()> attempt, std::function<void(const QString &)> status,
                QObject *parent);

  // The link is up: a later drop is one to recover from.
  void linkUp();
  // The serial device is gone: connect again when `devicePath` exists again.
  void waitForDevice(const QString &comName, const QString &devicePath);
  // A socket link that was up ended, or a retry failed: try again after a pause.
  void scheduleRetry();
  // The user took over (Disconnect, Connect, Close) or switched the feature off.
  void stop();

  bool armed() const { return m_armed; }
  bool waiting() const;

  // Pause before retry number `attempt` (1-based): 1, 2, 4, 8, 16, then 30 s.
  static std::chrono::seconds retryDelay(int attempt);

private:
  void showDeviceWait();
  void watchDevice();
  void deviceFolderChanged();
  void runAttempt();

  std::function<bool()> m_attempt;
  std::function<void(const QString &)> m_status;
  bool m_armed = false;
  bool m_attempting = false;
  int m_retries = 0;
  QString m_comName;
  QString m_devicePath;
  QTimer *m_retryTimer;
  QTimer *m_deviceRecheck;
  QFileSystemWatcher *m_watcher = nullptr;
};

} // namespace qrl
