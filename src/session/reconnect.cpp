#include "session/reconnect.h"

#include "platform/ticks.h"

#include <QDir>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QTimer>

namespace qrl {
namespace {

// The nearest folder of `path` that exists: /dev/serial/by-id itself goes away
// with the last USB adapter, so the watch may have to start higher up.
QString nearestExistingFolder(const QString &path) {
  QDir dir = QFileInfo(path).absoluteDir();
  while (!dir.exists() && !dir.isRoot())
    dir.setPath(QFileInfo(dir.path()).absolutePath());
  return dir.path();
}

} // namespace

AutoReconnect::AutoReconnect(std::function<bool()> attempt,
                             std::function<void(const QString &)> status, QObject *parent)
    : QObject(parent), m_attempt(std::move(attempt)), m_status(std::move(status)),
      m_retryTimer(new QTimer(this)), m_deviceRecheck(new QTimer(this)) {
  m_retryTimer->setSingleShot(true);
  connect(m_retryTimer, &QTimer::timeout, this, &AutoReconnect::runAttempt);
  // A device node can appear before it may be opened (udev still setting its
  // permissions); a failed open is tried again after this pause.
  m_deviceRecheck->setSingleShot(true);
  connect(m_deviceRecheck, &QTimer::timeout, this, &AutoReconnect::deviceFolderChanged);
}

std::chrono::seconds AutoReconnect::retryDelay(int attempt) {
  if (attempt >= 1 && attempt <= 5)
    return std::chrono::seconds{1 << (attempt - 1)};
  return std::chrono::seconds{30};
}

void AutoReconnect::linkUp() {
  m_armed = true;
  m_retries = 0;
  m_devicePath.clear();
}

bool AutoReconnect::waiting() const {
  return m_retryTimer->isActive() || m_deviceRecheck->isActive() || m_watcher != nullptr;
}

void AutoReconnect::stop() {
  if (m_attempting)
    return; // the attempt's own Connect, not the user's
  m_armed = false;
  m_retries = 0;
  m_devicePath.clear();
  m_retryTimer->stop();
  m_deviceRecheck->stop();
  delete m_watcher;
  m_watcher = nullptr;
}

void AutoReconnect::scheduleRetry() {
  if (!m_armed || m_retryTimer->isActive())
    return;
  ++m_retries;
  const std::chrono::seconds pause = retryDelay(m_retries);
  m_status(QStringLiteral(" [NOT CONNECTED, reconnect attempt %1 in %2 s]")
               .arg(m_retries)
               .arg(pause.count()));
  m_retryTimer->start(scaled(pause));
}

void AutoReconnect::waitForDevice(const QString &comName, const QString &devicePath) {
  if (!m_armed)
    return;
  m_comName = comName;
  m_devicePath = devicePath;
  showDeviceWait();
  watchDevice();
}

void AutoReconnect::showDeviceWait() {
  m_status(QStringLiteral(" [NOT CONNECTED, waiting for %1 (%2) to return]")
               .arg(m_comName, m_devicePath));
}

void AutoReconnect::watchDevice() {
  delete m_watcher;
  m_watcher = new QFileSystemWatcher(this);
  m_watcher->addPath(nearestExistingFolder(m_devicePath));
  connect(m_watcher, &QFileSystemWatcher::directoryChanged, this,
          &AutoReconnect::deviceFolderChanged);
  // It may have come back before the watch was in place.
  if (QFileInfo::exists(m_devicePath) && !m_deviceRecheck->isActive())
    m_deviceRecheck->start(0);
}

void AutoReconnect::deviceFolderChanged() {
  if (!m_watcher)
    return;
  if (!QFileInfo::exists(m_devicePath)) {
    watchDevice(); // a folder on the way may have appeared: watch closer
    return;
  }
  delete m_watcher;
  m_watcher = nullptr;
  runAttempt();
}

void AutoReconnect::runAttempt() {
  m_attempting = true;
  struct Reset {
    bool &flag;
    ~Reset() { flag = false; }
  } reset{m_attempting};
  const bool open = m_attempt();
  if (open || !m_armed)
    return;
  if (m_devicePath.isEmpty()) {
    scheduleRetry();
  } else {
    m_deviceRecheck->start(scaled(std::chrono::seconds{1}));
    showDeviceWait();
    watchDevice();
  }
}

} // namespace qrl
