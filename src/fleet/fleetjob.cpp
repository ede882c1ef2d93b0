#include "fleet/fleetjob.h"

#include "comms/port.h"
#include "config/configuration.h"
#include "console/consolescript.h"
#include "fleet/descriptorlimit.h"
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

FleetJob::FleetJob(const QString &sessionFile, const FleetTask &task, FleetShared &shared,
                   QObject *parent)
    : QObject(parent), m_task(task), m_pacing(&shared.clock), m_files(shared.files) {
  m_result.sessionFile = sessionFile;
  m_bannerTimer.setSingleShot(true);
  m_settleTimer.setSingleShot(true);
  connect(&m_bannerTimer, &QTimer::timeout, this, &FleetJob::bannerTimeout);
  connect(&m_settleTimer, &QTimer::timeout, this, &FleetJob::checkBanner);
}

FleetJob::~FleetJob() {
  if (m_pacing)
    m_pacing->cancel(*this);
}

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
  case Phase::Script:
    return QStringLiteral("running script");
  case Phase::Done:
    return QStringLiteral("done");
  }
  return {};
}

void FleetJob::start() {
  m_clock.start();
  m_pacing->schedule(*this, std::chrono::steady_clock::now() + m_task.deadline);
  Configuration configuration;
  if (!configuration.loadFromFile(m_result.sessionFile)) {
    failOrWait(QStringLiteral("cannot read the session file"));
    return;
  }
  if (!m_task.keepAlive.isEmpty())
    configuration.setValue("KEEPALIVE", m_task.keepAlive);
  m_link = new HeadlessLink(this);
  try {
    // The window offers neither maintenance command on a serial link: only a
    // TCP link reports a serial number or establishes a relay link.
    const bool maintenance =
        m_task.action == FleetAction::Upgrade || m_task.action == FleetAction::Config;
    if (maintenance && HeadlessLink::kindOf(configuration) == HeadlessLink::Kind::Serial) {
      finish(FleetOutcome::Refused,
             m_task.action == FleetAction::Upgrade
                 ? QStringLiteral("serial session: a firmware upgrade needs a relay link")
                 : QStringLiteral("serial session: a configuration update needs the serial "
                                  "number a TCP link reports"));
      return;
    }
    connect(m_link, &HeadlessLink::linkUp, this, &FleetJob::linkUp);
    connect(m_link, &HeadlessLink::stateChanged, this, &FleetJob::checkBanner);
    connect(m_link, &HeadlessLink::bytesReceived, this, &FleetJob::received);
    connect(m_link, &HeadlessLink::linkLost, this, &FleetJob::linkLost);
    m_bannerTimer.start(m_task.bannerWait);
    m_link->open(configuration, m_task.password);
    m_result.link = m_link->StatusText;
  } catch (const UserError &error) {
    m_result.link = m_link->StatusText;
    if (m_link->kind() == HeadlessLink::Kind::None)
      finish(FleetOutcome::Refused, error.message());
    else
      failOrWait(error.message());
  }
}

// A file or socket the process had no descriptor left for: the runner starts
// the logger again once another link has ended.
void FleetJob::failOrWait(const QString &message) {
  m_outOfDescriptors = descriptorsExhausted();
  finish(FleetOutcome::Failed, message);
}

void FleetJob::linkUp() {
  m_recording = m_task.transcripts != nullptr;
  takeLoggerState();
  setPhase(Phase::ReadingBanner);
}

// Behind a relay the socket is up long before the logger is: a relay that
// refuses the link (a wrong password) leaves the logger's mode unknown.
bool FleetJob::loggerReached() const {
  return m_link->isUp() && (m_link->kind() != HeadlessLink::Kind::Relay || m_link->LinkEstablished);
}

void FleetJob::takeLoggerState() {
  m_result.serialNumber = m_link->LoggerSN;
  if (m_link->versionRead())
    m_result.version = m_link->LoggerVersion;
  if (loggerReached())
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
  const QString wait = secondsText(m_task.bannerWait);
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
  case FleetAction::Exec:
    startScript();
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
  m_exchange = new MaintenanceExchange(m_link->port(), m_pacing, this);
  // Every logger of an upgrade gets the same firmware; configurations differ.
  if (kind == MaintenanceKind::Firmware)
    m_exchange->shareFileReads(&m_files);
  connect(m_link, &HeadlessLink::trigger, m_exchange, &MaintenanceExchange::handleTrigger);
  connect(m_exchange, &MaintenanceExchange::phaseChanged, this, &FleetJob::exchangePhase);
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
  switch (result) {
  case Result::Succeeded:
    finish(FleetOutcome::Ok, message);
    return;
  case Result::Aborted:
    finish(FleetOutcome::Interrupted,
           QStringLiteral("interrupted while %1").arg(phaseName(m_phase)));
    return;
  case Result::FileUnreadable:
    failOrWait(message);
    return;
  default:
    finish(FleetOutcome::Failed, message);
    return;
  }
}

void FleetJob::linkLost(const QString &reason) {
  if (m_done)
    return;
  if (m_dialogue && m_dialogue->active()) {
    m_dialogue->linkLost(reason); // its finished() ends the row
    return;
  }
  if (m_exchange && m_exchange->phase() != MaintenanceExchange::Phase::Idle) {
    // A failed socket may stay open; the exchange must not wait on it.
    if (m_link->port()->isOpen())
      finish(FleetOutcome::Failed,
             MaintenanceExchange::message(MaintenanceExchange::Result::LinkLost,
                                          m_exchange->title(), reason));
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
  else if (m_dialogue && m_dialogue->active())
    m_dialogue->interrupt(); // its finished() ends the row
  else
    finish(FleetOutcome::Interrupted,
           QStringLiteral("interrupted while %1").arg(phaseName(m_phase)));
}

// Says what held the logger up, so the row tells a stopped line from a slow one.
void FleetJob::deadlinePassed() {
  QString why = QStringLiteral("while %1").arg(phaseName(m_phase));
  const TApdWinsockPort *port = m_link ? m_link->port() : nullptr;
  if (port && port->isOpen() && port->stalledFor() >= scaled(TApdWinsockPort::kHeldAfter))
    why += QStringLiteral(", the line stopped taking data (%1 bytes waiting for %2 s)")
               .arg(port->queuedBytes())
               .arg(secondsText(port->stalledFor()));
  finish(FleetOutcome::Failed,
         QStringLiteral("deadline of %1 s passed: %2").arg(secondsText(m_task.deadline), why));
}

void FleetJob::finish(FleetOutcome outcome, const QString &message) {
  if (m_done)
    return;
  m_done = true;
  m_bannerTimer.stop();
  m_settleTimer.stop();
  if (m_pacing)
    m_pacing->cancel(*this);
  if (m_link)
    takeLoggerState();
  if (m_exchange) {
    m_exchange->disconnect(this);
    if (m_exchange->phase() != MaintenanceExchange::Phase::Idle)
      m_exchange->abort();
  }
  if (m_dialogue) {
    m_dialogue->stop();
    m_result.reply = m_dialogue->reply();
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
    closeTranscript();
    emit finished();
  });
}

void FleetJob::setPhase(Phase phase) {
  if (m_phase == phase)
    return;
  m_phase = phase;
  emit phaseChanged();
}

void FleetJob::received(const QByteArray &bytes) {
  if (m_recording)
    m_transcript.append(bytes);
  if (m_dialogue)
    m_dialogue->receive(bytes);
  checkBanner();
}

// The transcript is named once the banner told the serial number; what the
// logger said before is written then.
void FleetJob::startScript() {
  if (m_recording && !openTranscript()) {
    m_recording = false;
    finish(FleetOutcome::Failed,
           QStringLiteral("cannot write the transcript %1").arg(m_transcript.errorString()));
    return;
  }
  m_dialogue = new ScriptDialogue(
      *m_task.script, [this](const QByteArray &bytes) { m_link->port()->PutString(bytes); },
      [this] {
        return LoggerFacts{m_link->versionRead(), m_link->LoggerVersion, m_link->RunningMode};
      },
      this);
  connect(m_dialogue, &ScriptDialogue::finished, this, &FleetJob::scriptFinished);
  setPhase(Phase::Script);
  m_dialogue->start();
}

void FleetJob::scriptFinished(ScriptDialogue::Result result, const QString &message) {
  switch (result) {
  case ScriptDialogue::Result::Done:
    finish(FleetOutcome::Ok, message);
    return;
  case ScriptDialogue::Result::Refused:
    finish(FleetOutcome::Refused, message);
    return;
  case ScriptDialogue::Result::Failed:
    finish(FleetOutcome::Failed, message);
    return;
  case ScriptDialogue::Result::Interrupted:
    finish(FleetOutcome::Interrupted, message);
    return;
  }
}

// After the close: everything the logger sent up to the end is in. A logger
// that never got to the script is named now.
void FleetJob::closeTranscript() {
  if (!m_recording)
    return;
  m_recording = false;
  bool written = m_transcript.isOpen() || openTranscript();
  written = m_transcript.close() && written;
  if (written)
    return;
  // A run whose record is missing did not do what was asked.
  if (m_result.outcome == FleetOutcome::Ok)
    m_result.outcome = FleetOutcome::Failed;
  m_result.message +=
      QStringLiteral("; transcript not written: %1").arg(m_transcript.errorString());
}

// Named by the serial number the banner told. A name given up for want of a
// descriptor is free again for the logger's next try.
bool FleetJob::openTranscript() {
  const QString path = m_task.transcripts->claim(m_link->LoggerSN, m_result.sessionFile);
  if (m_transcript.open(path))
    return true;
  if (descriptorsExhausted()) {
    m_outOfDescriptors = true;
    m_task.transcripts->release(path);
  }
  return false;
}

qint64 FleetJob::bytesSent() const { return m_exchange ? m_exchange->bytesSent() : 0; }

double FleetJob::bytesPerSecond() const {
  if (!m_sendClock.isValid() || m_sendClock.elapsed() <= 0)
    return 0;
  return double(bytesSent()) * 1000.0 / double(m_sendClock.elapsed());
}

} // namespace qrl
