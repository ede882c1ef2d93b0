#include "maintenance/maintenanceexchange.h"

#include "comms/port.h"
#include "comms/porterror.h"
#include "maintenance/wholefile.h"
#include "platform/ticks.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace qrl {

MaintenanceExchange::MaintenanceExchange(TApdWinsockPort *port, QObject *parent)
    : MaintenanceExchange(port, nullptr, parent) {}

MaintenanceExchange::MaintenanceExchange(TApdWinsockPort *port, PacingClock *clock, QObject *parent)
    : QObject(parent), m_port(port), m_triggers(port),
      m_clock(clock ? clock : new PacingClock(this)) {
  connect(port, &TApdWinsockPort::portClosed, this, &MaintenanceExchange::portClosed);
  m_tickStarted = std::chrono::steady_clock::now();
  restartPump();
}

MaintenanceExchange::~MaintenanceExchange() { stopPumpTimer(); }

void MaintenanceExchange::stopPumpTimer() {
  if (m_clock)
    m_clock->cancel(*this);
}

QString MaintenanceExchange::titleFor(MaintenanceKind kind) {
  return kind == MaintenanceKind::Firmware ? QStringLiteral("Upgrading firmware")
                                           : QStringLiteral("Updating configuration");
}

QByteArray MaintenanceExchange::requestFor(MaintenanceKind kind) {
  return kind == MaintenanceKind::Firmware ? QByteArrayLiteral("\x01\xA5\x04")
                                           : QByteArrayLiteral("\x01\xA3\x04");
}

QByteArray MaintenanceExchange::remoteFileName(MaintenanceKind kind, const QString &filePath,
                                               const QByteArray &loggerSN) {
  if (kind == MaintenanceKind::Configuration)
    return "LOGGER_" + loggerSN + ".cfg";
  return QFile::encodeName(QFileInfo(filePath).fileName());
}

QByteArray MaintenanceExchange::header(const QByteArray &remoteName, qint64 size) {
  return "FILENAME=" + remoteName + "&FILESIZE=" + QByteArray::number(size) + "\r\n";
}

QString MaintenanceExchange::message(Result result, const QString &title, const QString &detail) {
  switch (result) {
  case Result::Succeeded:
    return QStringLiteral("%1 succeeded!").arg(title);
  case Result::CommandRefused:
    return QStringLiteral("%1 failed, %2!").arg(title, QStringLiteral("command not accepted"));
  case Result::FileRefused:
    return QStringLiteral("%1 failed, %2!").arg(title, QStringLiteral("file not accepted"));
  case Result::TimedOut:
    return QStringLiteral("%1 failed, timeout occured!").arg(title);
  case Result::NoAnswer:
    // A logger still reading an aborted file as data answers nothing: without
    // a word this would look like success.
    return QStringLiteral("%1 failed, no reply to the request within %2 s!")
        .arg(title, secondsText(ticks(kRequestTicks)));
  case Result::FileUnreadable:
  case Result::SendFailed:
    return detail;
  case Result::LineHeld:
    return QStringLiteral("%1 failed, %2!")
        .arg(title, QStringLiteral("the line stopped taking data"));
  case Result::LinkLost:
    return linkLostFailure(title, detail);
  case Result::Aborted:
    break;
  }
  return {};
}

void MaintenanceExchange::start(MaintenanceKind kind, const QString &filePath,
                                const QByteArray &remoteName) {
  // A request still waiting would otherwise leave its triggers armed for good.
  m_triggers.removeAll();
  freeStream();
  m_phase = Phase::Idle;

  m_kind = kind;
  m_filePath = filePath;
  m_remoteName = remoteName;
  m_triggers.armAck();
  m_triggers.armNak();
  try {
    m_port->PutString(requestFor(kind));
    m_port->ProcessCommunications();
  } catch (const PortError &) {
    m_triggers.removeAll();
    throw;
  }
  m_triggers.startTimer(kRequestTicks);
  setPhase(Phase::RequestPending);
}

qint64 MaintenanceExchange::abort() {
  const bool wasBusy = m_phase != Phase::Idle;
  qint64 owed = 0;
  if (m_phase == Phase::Sending && m_stream) {
    // What is still queued here is dropped below and never reaches the logger.
    const qint64 queued = m_port ? TApdWinsockPort::kBufferBytes - m_port->GetOutBuffFree() : 0;
    owed = m_stream->size() - m_sent + std::min<qint64>(queued, m_sent);
  }
  stopPump();
  m_triggers.removeAll();
  freeStream();
  dropQueued();
  if (wasBusy)
    finish(Result::Aborted);
  return owed;
}

bool MaintenanceExchange::handleTrigger(TriggerKind kind, quint16 handle) {
  switch (m_triggers.classify(kind, handle)) {
  case ProtocolTriggers::Fired::None:
    return false;
  case ProtocolTriggers::Fired::Ack:
    if (m_phase == Phase::FinalReplyPending) {
      m_triggers.removeAll();
      finish(Result::Succeeded);
    } else {
      beginTransfer();
    }
    return true;
  case ProtocolTriggers::Fired::Nak: {
    // The reason depends on whether the logger had accepted the request.
    const Result result =
        m_phase == Phase::RequestPending ? Result::CommandRefused : Result::FileRefused;
    stopPump();
    m_triggers.removeAll();
    freeStream();
    dropQueued();
    finish(result);
    return true;
  }
  case ProtocolTriggers::Fired::Timer:
    // Bytes still on their way: the logger cannot have answered yet. But a
    // queue that stopped moving will not get there.
    if (m_phase == Phase::FinalReplyPending && m_port &&
        (lineTimeLeft().count() > 0 || m_port->queuedBytes() > 0)) {
      if (lineStalled())
        failHeld();
      else
        startFinalReplyTimer();
      return true;
    }
    m_triggers.removeAll();
    finish(m_phase == Phase::FinalReplyPending ? Result::TimedOut : Result::NoAnswer);
    return true;
  }
  return false;
}

void MaintenanceExchange::beginTransfer() {
  // From here to the final reply only a NAK is listened for.
  m_triggers.removeTimer();
  m_triggers.removeAck();
  freeStream();
  QByteArray bytes;
  try {
    bytes = m_files ? m_files->read(m_filePath) : readWholeFile(m_filePath);
  } catch (const FileError &error) {
    m_triggers.removeAll();
    finish(Result::FileUnreadable, error.message());
    return;
  }
  const QByteArray line = header(m_remoteName, bytes.size());
  try {
    m_port->PutString(line);
  } catch (const PortError &error) {
    m_triggers.removeAll();
    finish(Result::SendFailed, error.message());
    return;
  }
  m_stream = std::move(bytes);
  m_sendingSince = std::chrono::steady_clock::now();
  m_handedOver = line.size();
  m_sent = 0;
  m_maximum = int(m_stream->size() / kBlockBytes);
  m_position = 0;
  setPhase(Phase::Sending);
  startPump();
  if (m_stream->isEmpty())
    awaitFinalReply();
}

void MaintenanceExchange::TransferTimerTimer() {
  m_tickStarted = std::chrono::steady_clock::now();
  if (!m_port || !m_port->isOpen()) {
    if (m_pumpEnabled)
      restartPump(); // keeps ticking
    return;
  }
  stopPumpTimer(); // a slow step must not be re-entered
  m_port->ProcessCommunications();
  // The file first: an idle session's tick then asks the driver nothing.
  if (m_stream && !m_held && m_port->GetOutBuffFree() >= kBlockBytes)
    sendNextBlock();
  else if (m_stream && m_phase == Phase::Sending && lineStalled())
    failHeld();
  if (m_pumpEnabled)
    restartPump();
}

// The next tick is due an interval after this one began, so the tick's own
// work does not slow the pace. A tick the busy event loop delivers late is
// not made up for: blocks are always at least an interval apart (a logger may
// need all of it to store one) and the pump never catches up in a burst.
void MaintenanceExchange::restartPump() {
  if (m_clock)
    m_clock->schedule(*this, m_tickStarted + scaled(kPumpInterval));
}

bool MaintenanceExchange::lineStalled() const {
  return m_port && m_port->stalledFor() >= ticks(kStalledTicks);
}

// Waiting on, for room or for the last bytes to leave, would have no end.
// What still waits will never reach the logger: the count sent then says
// what the line took.
void MaintenanceExchange::dropQueued() {
  if (!m_port)
    return;
  m_sent -= std::min(m_sent, m_port->queuedBytes());
  m_port->FlushOutBuffer();
}

void MaintenanceExchange::failHeld() {
  stopPump();
  m_triggers.removeAll();
  freeStream();
  dropQueued();
  finish(Result::LineHeld);
}

void MaintenanceExchange::sendNextBlock() {
  ++m_position;
  emit progressed(m_position, m_maximum);
  const int count = int(std::min<qsizetype>(kBlockBytes, m_stream->size() - m_sent));
  try {
    if (count > 0)
      m_port->PutBlockNow(m_stream->constData() + m_sent, count);
  } catch (const PortError &error) {
    // Going on would leave a hole in the file the logger is writing.
    stopPump();
    m_triggers.removeAll();
    freeStream();
    finish(Result::SendFailed, error.message());
    return;
  }
  m_sent += count;
  m_handedOver += count;
  if (m_sent == m_stream->size())
    awaitFinalReply();
}

// The logger answers as soon as it has the last byte. Waiting for a tick that
// would read nothing (a size that is a multiple of 1029, an empty file) would
// let that answer pass unheard and report a good transfer as timed out.
void MaintenanceExchange::awaitFinalReply() {
  m_triggers.armAck();
  freeStream();
  startFinalReplyTimer();
  setPhase(Phase::FinalReplyPending);
}

// 540 ticks from when the last byte can have reached the logger.
void MaintenanceExchange::startFinalReplyTimer() {
  const auto left = lineTimeLeft();
  const auto tick = tickLength();
  m_triggers.startTimer(kFinalReplyTicks +
                        int((left + tick - std::chrono::milliseconds{1}) / tick));
}

// A serial line carries at most baud / (bits per character) bytes a second,
// however fast the port took them; on a socket the line's speed is unknown.
std::chrono::milliseconds MaintenanceExchange::lineTimeLeft() const {
  if (!m_port || !m_port->serialDevice() || m_port->Baud <= 0)
    return {};
  const int bitsPerByte =
      1 + m_port->DataBits + (m_port->parity == Parity::pNone ? 0 : 1) + m_port->StopBits;
  const auto onTheLine =
      std::chrono::milliseconds{m_handedOver * bitsPerByte * 1000 / m_port->Baud};
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - m_sendingSince);
  return std::max(onTheLine - elapsed, std::chrono::milliseconds{0});
}

void MaintenanceExchange::portClosed() {
  if (m_phase == Phase::Idle && !m_stream)
    return;
  // Nothing of this exchange may outlive the link: a stream left here would
  // be sent on the next connection, a trigger would fire into it.
  m_triggers.removeAll();
  freeStream();
  if (m_phase != Phase::Idle)
    finish(Result::LinkLost, m_port->lossReason());
}

void MaintenanceExchange::finish(Result result, const QString &detail) {
  setPhase(Phase::Idle);
  emit finished(result, message(result, title(), detail));
}

void MaintenanceExchange::setPhase(Phase phase) {
  if (m_phase == phase)
    return;
  m_phase = phase;
  emit phaseChanged(phase);
}

void MaintenanceExchange::startPump() {
  m_pumpEnabled = true;
  m_tickStarted = std::chrono::steady_clock::now();
  restartPump();
}

void MaintenanceExchange::stopPump() {
  m_pumpEnabled = false;
  stopPumpTimer();
}

} // namespace qrl
