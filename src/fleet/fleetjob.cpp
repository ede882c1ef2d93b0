#include "fleet/fleetjob.h"

#include "comms/port.h"
#include "config/configuration.h"
#include "fleet/headlesslink.h"
#include "logger/maintenancerules.h"
#include "platform/errors.h"
#include "platform/ticks.h"

#include <QDir>
#include <QFileInfo>

namespace qrl {
namespace {

// After the version line, the banner counts as complete once a mode text came
// or the logger has been quiet this long.
constexpr std::chrono::milliseconds kBannerSettle{1000};

QString seconds(std::chrono::milliseconds wait) {
  return QString::number(double(wait.count()) / 1000.0, 'g', 3);
}

// A serial number that names a file must not lead out of the folder.
bool safeInFileName(const QByteArray &serial) {
  for (const char c : serial)
    if (quint8(c) < 0x20 || c == '/' || c == '\\' || c == 0x7F)
      return false;
  return true;
}

} // namespace

QString outcomeName(FleetOutcome outcome) {
  switch (outcome) {
  case FleetOutcome::Pending:
    return QStringLiteral("pending");
  case FleetOutcome::Ok:
    return QStringLiteral("ok");
  case FleetOutcome::Failed:
    return QStringLiteral("failed");
  case FleetOutcome::Refused:
    return QStringLiteral("refused");
  case FleetOutcome::Skipped:
    return QStringLiteral("skipped");
  case FleetOutcome::Interrupted:
    return QStringLiteral("interrupted");
  }
  return {};
}

FleetJob::FleetJob(const QString &sessionFile, const FleetTask &task, QObject *parent)
    : QObject(parent), m_task(task) {
  m_result.sessionFile = sessionFile;
  m_bannerTimer.setSingleShot(true);
  m_settleTimer.setSingleShot(true);
  connect(&m_bannerTimer, &QTimer::timeout, this, &FleetJob::bannerTimeout);
  connect(&m_settleTimer, &QTimer::timeout, this, &FleetJob::checkBanner);
}

FleetJob::~FleetJob() = default;

QString FleetJob::phaseName(Phase phase) {
  switch (phase) {
  case Phase::Linking:
    return QStringLiteral("linking");
  case Phase::ReadingBanner:
    return QStringLiteral("reading banner");
  case Phase::Requesting:
    return QStringLiteral("request sent");
  case Phase::Sending:
    return QStringLiteral("sending");
  case Phase::FinalReply:
    return QStringLiteral("awaiting final reply");
  case Phase::Done:
    return QStringLiteral("done");
  }
  return {};
}

void FleetJob::start() {
  m_clock.start();
  Configuration configuration;
  if (!configuration.loadFromFile(m_result.sessionFile)) {
    finish(FleetOutcome::Failed, QStringLiteral("cannot read the session file"));
    return;
  }
  m_link = new HeadlessLink(this);
  try {
    // The window offers neither maintenance command on a serial link: only a
    // TCP link reports a serial number or establishes a relay link.
    if (m_task.action != FleetAction::Probe &&
        HeadlessLink::kindOf(configuration) == HeadlessLink::Kind::Serial) {
      finish(FleetOutcome::Refused,
             m_task.action == FleetAction::Upgrade
                 ? QStringLiteral("serial session: a firmware upgrade needs a relay link")
                 : QStringLiteral("serial session: a configuration update needs the serial "
                                  "number a TCP link reports"));
      return;
    }
    connect(m_link, &HeadlessLink::linkUp, this, &FleetJob::linkUp);
    connect(m_link, &HeadlessLink::stateChanged, this, &FleetJob::checkBanner);
    connect(m_link, &HeadlessLink::bytesReceived, this, &FleetJob::checkBanner);
    connect(m_link, &HeadlessLink::linkLost, this, &FleetJob::linkLost);
    m_bannerTimer.start(m_task.bannerWait);
    m_link->open(configuration, m_task.password);
    m_result.link = m_link->StatusText;
  } catch (const UserError &error) {
    m_result.link = m_link->StatusText;
    finish(m_link->kind() == HeadlessLink::Kind::None ? FleetOutcome::Refused
                                                      : FleetOutcome::Failed,
           error.message());
  }
}

void FleetJob::linkUp() {
  m_result.running = m_link->RunningMode;
  setPhase(Phase::ReadingBanner);
}

void FleetJob::takeLoggerState() {
  m_result.serialNumber = m_link->LoggerSN;
  if (m_link->versionRead())
    m_result.version = m_link->LoggerVersion;
  if (m_link->isUp() || m_result.running)
    m_result.running = m_link->RunningMode;
}

bool FleetJob::bannerComplete() const {
  if (!m_link->versionRead())
    return false;
  // The serial number is in the report and names the configuration file; a
  // serial link never reads one.
  if (m_link->kind() != HeadlessLink::Kind::Serial && m_link->LoggerSN.isEmpty())
    return false;
  return m_link->modeAfterVersion() || m_link->quietMs() >= scaled(kBannerSettle).count();
}

void FleetJob::checkBanner() {
  takeLoggerState();
  if (m_decided || m_done || m_phase != Phase::ReadingBanner)
    return;
  if (bannerComplete()) {
    m_decided = true;
    m_bannerTimer.stop();
    m_settleTimer.stop();
    // Not from inside the port's delivery: the decision may close the link.
    QTimer::singleShot(0, this, &FleetJob::decide);
  } else if (m_link->versionRead()) {
    m_settleTimer.start(scaled(kBannerSettle));
  }
}

void FleetJob::bannerTimeout() {
  if (m_decided || m_done)
    return;
  const QString wait = seconds(m_task.bannerWait);
  if (!m_link->isUp()) {
    finish(FleetOutcome::Failed, QStringLiteral("no connection within %1 s").arg(wait));
  } else if (m_link->kind() == HeadlessLink::Kind::Relay && !m_link->LinkEstablished) {
    finish(FleetOutcome::Failed,
           QStringLiteral("the relay did not establish the link within %1 s").arg(wait));
  } else if (!m_link->versionRead()) {
    finish(FleetOutcome::Failed, QStringLiteral("no version banner within %1 s").arg(wait));
  } else {
    // The banner came but is not complete (no serial number, endless output):
    // decide on what the logger has said, as a user at the window would.
    m_decided = true;
    decide();
  }
}

void FleetJob::decide() {
  takeLoggerState();
  switch (m_task.action) {
  case FleetAction::Probe:
    finish(FleetOutcome::Ok, QStringLiteral("probed"));
    return;
  case FleetAction::Upgrade: {
    if (!m_link->LinkEstablished) {
      finish(FleetOutcome::Refused,
             QStringLiteral("no relay link established: a firmware upgrade needs one"));
      return;
    }
    const QString refused =
        maintenanceRefusal(MaintenanceKind::Firmware, m_link->LoggerVersion, m_link->RunningMode);
    if (!refused.isEmpty()) {
      finish(FleetOutcome::Refused, refused);
      return;
    }
    startExchange(
        MaintenanceKind::Firmware, m_task.firmwarePath,
        MaintenanceExchange::remoteFileName(MaintenanceKind::Firmware, m_task.firmwarePath, {}));
    return;
  }
  case FleetAction::Config:
    decideConfig();
    return;
  }
}

void FleetJob::decideConfig() {
  const QByteArray serial = m_link->LoggerSN;
  if (serial.isEmpty()) {
    finish(FleetOutcome::Refused, QStringLiteral("the logger reported no serial number"));
    return;
  }
  // Only on an established relay link does the window check version and mode.
  if (m_link->LinkEstablished) {
    const QString refused = maintenanceRefusal(MaintenanceKind::Configuration,
                                               m_link->LoggerVersion, m_link->RunningMode);
    if (!refused.isEmpty()) {
      finish(FleetOutcome::Refused, refused);
      return;
    }
  }
  const QByteArray remoteName =
      MaintenanceExchange::remoteFileName(MaintenanceKind::Configuration, {}, serial);
  const QString fileName = QString::fromLatin1(remoteName);
  if (!safeInFileName(serial)) {
    finish(FleetOutcome::Skipped,
           QStringLiteral("the serial number cannot name a file: %1").arg(fileName));
    return;
  }
  const QString path = QDir(m_task.configDir).filePath(fileName);
  if (!QFileInfo(path).isFile()) {
    finish(FleetOutcome::Skipped, QStringLiteral("no %1 in %2").arg(fileName, m_task.configDir));
    return;
  }
  startExchange(MaintenanceKind::Configuration, path, remoteName);
}

void FleetJob::startExchange(MaintenanceKind kind, const QString &path,
                             const QByteArray &remoteName) {
  m_fileBytes = QFileInfo(path).size();
  m_exchange = new MaintenanceExchange(m_link->port(), this);
  connect(m_link, &HeadlessLink::trigger, m_exchange, &MaintenanceExchange::handleTrigger);
  connect(m_exchange, &MaintenanceExchange::phaseChanged, this, &FleetJob::exchangePhase);
  connect(m_exchange, &MaintenanceExchange::progressed, this, &FleetJob::progressed);
  connect(m_exchange, &MaintenanceExchange::finished, this, &FleetJob::exchangeFinished);
  try {
    m_exchange->start(kind, path, remoteName);
  } catch (const UserError &error) {
    finish(FleetOutcome::Failed, error.message());
  }
}

void FleetJob::exchangePhase(MaintenanceExchange::Phase phase) {
  switch (phase) {
  case MaintenanceExchange::Phase::RequestPending:
    setPhase(Phase::Requesting);
    break;
  case MaintenanceExchange::Phase::Sending:
    m_sendClock.start();
    setPhase(Phase::Sending);
    break;
  case MaintenanceExchange::Phase::FinalReplyPending:
    setPhase(Phase::FinalReply);
    break;
  case MaintenanceExchange::Phase::Idle:
    break;
  }
}

void FleetJob::exchangeFinished(MaintenanceExchange::Result result, const QString &message) {
  using Result = MaintenanceExchange::Result;
  const QString title = m_exchange->title();
  switch (result) {
  case Result::Succeeded:
    finish(FleetOutcome::Ok, message);
    return;
  case Result::NoAnswer:
    // The window says nothing here; a report must.
    finish(FleetOutcome::Failed,
           QStringLiteral("%1 failed, no reply to the request within %2 s!")
               .arg(title, seconds(ticks(MaintenanceExchange::kRequestTicks))));
    return;
  case Result::Aborted:
    finish(FleetOutcome::Interrupted,
           QStringLiteral("interrupted while %1").arg(phaseName(m_phase)));
    return;
  case Result::LinkLost:
    // The port says why a moment later; the row is written then.
    QTimer::singleShot(0, this, [this, title] {
      finish(FleetOutcome::Failed,
             QStringLiteral("%1 failed, link lost: %2")
                 .arg(title, m_lostReason.isEmpty() ? QStringLiteral("closed") : m_lostReason));
    });
    return;
  default:
    finish(FleetOutcome::Failed, message);
    return;
  }
}

void FleetJob::linkLost(const QString &reason) {
  m_lostReason = reason;
  if (m_done)
    return;
  if (m_exchange && m_exchange->phase() != MaintenanceExchange::Phase::Idle) {
    // A failed socket may stay open; the exchange must not wait on it.
    if (m_link->port()->isOpen())
      finish(FleetOutcome::Failed,
             QStringLiteral("%1 failed, link lost: %2").arg(m_exchange->title(), reason));
    return;
  }
  if (m_decided)
    return;
  if (m_link->kind() == HeadlessLink::Kind::Relay && m_link->isUp() && !m_link->LinkEstablished) {
    const QString reply = m_link->relayReply();
    finish(FleetOutcome::Failed,
           reply.isEmpty() ? QStringLiteral("no relay link: %1").arg(reason)
                           : QStringLiteral("no relay link: %1 after \"%2\"").arg(reason, reply));
  } else
    finish(FleetOutcome::Failed, reason);
}

void FleetJob::interrupt() {
  if (m_done)
    return;
  if (m_exchange && m_exchange->phase() != MaintenanceExchange::Phase::Idle)
    m_exchange->abort(); // finished(Aborted) ends the row
  else
    finish(FleetOutcome::Interrupted,
           QStringLiteral("interrupted while %1").arg(phaseName(m_phase)));
}

void FleetJob::finish(FleetOutcome outcome, const QString &message) {
  if (m_done)
    return;
  m_done = true;
  m_bannerTimer.stop();
  m_settleTimer.stop();
  if (m_link)
    takeLoggerState();
  if (m_exchange) {
    m_exchange->disconnect(this);
    if (m_exchange->phase() != MaintenanceExchange::Phase::Idle)
      m_exchange->abort();
  }
  m_result.outcome = outcome;
  m_result.message = message;
  m_result.bytes = bytesSent();
  m_result.seconds = m_clock.isValid() ? double(m_clock.elapsed()) / 1000.0 : 0;
  setPhase(Phase::Done);
  // The goodbye and the close wait until the port's delivery has returned.
  QTimer::singleShot(0, this, [this] {
    if (m_link)
      m_link->close();
    emit finished();
  });
}

void FleetJob::setPhase(Phase phase) {
  if (m_phase == phase)
    return;
  m_phase = phase;
  emit phaseChanged();
}

qint64 FleetJob::bytesSent() const { return m_exchange ? m_exchange->bytesSent() : 0; }

double FleetJob::bytesPerSecond() const {
  if (!m_sendClock.isValid() || m_sendClock.elapsed() <= 0)
    return 0;
  return double(bytesSent()) * 1000.0 / double(m_sendClock.elapsed());
}

} // namespace qrl
