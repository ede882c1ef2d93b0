/*
 * Prints the progress of a run to a stdio stream, driven by the runner's signals and, in live
 * mode, by a repeating timer. Live mode keeps a block of lines at the bottom of the terminal:
 * clearLive() erases it, redraw() prints it anew, and m_liveLines carries its height from one to
 * the other. Whatever else is printed in live mode must come after clearLive(), or the next erase
 * would hit the wrong lines. Without live mode, each event becomes one flushed line.
 */
#include "fleet/fleetprogress.h"

#include "fleet/fleetjob.h"
#include "fleet/fleetreport.h"
#include "fleet/fleetrunner.h"

#include <QFileInfo>

#include <sys/ioctl.h>
#include <unistd.h>

namespace qrl {
namespace {

constexpr std::chrono::milliseconds kRedrawInterval{250};
constexpr int kNameWidth = 24;

// Falls back to 24 rows by 80 columns when the stream is no terminal or reports a zero size, so
// the layout never works with zero.
winsize terminalSize(std::FILE *out) {
  winsize size{};
  if (::ioctl(::fileno(out), TIOCGWINSZ, &size) != 0 || size.ws_row == 0 || size.ws_col == 0)
    return winsize{24, 80, 0, 0};
  return size;
}

// Counts 1000 bytes to the kB and pads the number to six characters to keep the column steady:
// 12345 gives "  12.3 kB/s".
QString rate(double bytesPerSecond) {
  return QStringLiteral("%1 kB/s").arg(bytesPerSecond / 1000.0, 6, 'f', 1);
}

} // namespace

FleetProgress::FleetProgress(FleetRunner *runner, std::FILE *out, bool live, QObject *parent)
    : QObject(parent), m_runner(runner), m_out(out), m_live(live) {
  connect(runner, &FleetRunner::jobFinished, this, &FleetProgress::finished);
  if (m_live) {
    connect(&m_redraw, &QTimer::timeout, this, &FleetProgress::redraw);
    m_redraw.start(kRedrawInterval);
    // Live mode leaves before the start and phase signals are connected, since the timer already
    // shows both; their event lines would break into the live block.
    return;
  }
  connect(runner, &FleetRunner::jobStarted, this,
          [this](int index) { event(index, QStringLiteral("linking")); });
  connect(runner, &FleetRunner::jobPhaseChanged, this, [this](int index) {
    const FleetJob *job = m_runner->job(index);
    // Done gets no line here because finished() prints the outcome.
    if (!job || job->phase() == FleetJob::Phase::Done)
      return;
    QString text = FleetJob::phaseName(job->phase());
    if (job->phase() == FleetJob::Phase::Sending)
      text += QStringLiteral(" %1 bytes").arg(job->fileBytes());
    event(index, text);
  });
}

// Replaces the control ranges below 0x20 and from 0x7F to 0x9F by "?", one for one. An escape
// sequence such as ESC [2J comes out as "?[2J", and a line break cannot split an event line.
QString FleetProgress::printable(const QString &text) {
  QString out = text;
  for (QChar &c : out)
    if (c.unicode() < 0x20 || (c.unicode() >= 0x7F && c.unicode() < 0xA0))
      c = QLatin1Char('?');
  return out;
}

QString FleetProgress::name(int index) const {
  return printable(QFileInfo(m_runner->results()[index].sessionFile).fileName());
}

void FleetProgress::write(const QString &text) {
  std::fputs(text.toLocal8Bit().constData(), m_out);
}

void FleetProgress::event(int index, const QString &text) {
  write(QStringLiteral("%1: %2\n").arg(name(index), text));
  std::fflush(m_out);
}

void FleetProgress::finished(int index) {
  const FleetResult &row = m_runner->results()[index];
  QStringList about;
  if (!row.serialNumber.isEmpty())
    about << QStringLiteral("SN %1").arg(printable(QString::fromLatin1(row.serialNumber)));
  if (row.version)
    about << QStringLiteral("version %1").arg(*row.version);
  if (row.running)
    about << modeName(row);
  QString text = outcomeName(row.outcome) + QStringLiteral(": ") + printable(row.message);
  if (!about.isEmpty())
    text += QStringLiteral(" (%1)").arg(about.join(QStringLiteral(", ")));
  // The block goes first, so the result line takes its place and scrolls up with the earlier ones.
  // The redraw then follows at once rather than at the next tick, unless summary() has already
  // stopped the timer.
  clearLive();
  event(index, text);
  if (m_live && m_redraw.isActive())
    redraw();
}

// The index must have a job, as the pointer is used unchecked; redraw() skips those without one.
// The name is padded or cut to kNameWidth.
QString FleetProgress::liveLine(int index) const {
  const FleetJob *job = m_runner->job(index);
  QString line = name(index).leftJustified(kNameWidth, QLatin1Char(' '), true) + QLatin1Char(' ') +
                 FleetJob::phaseName(job->phase()).leftJustified(20);
  // Also guards the division. With 50000 of 200000 bytes sent it shows 25%; fractions are dropped.
  if (job->fileBytes() > 0) {
    const int percent = int(job->bytesSent() * 100 / job->fileBytes());
    line += QStringLiteral(" %1%  %2").arg(percent, 3).arg(rate(job->bytesPerSecond()));
  }
  return line;
}

QString FleetProgress::totalLine() const {
  const QList<FleetJob *> running = m_runner->runningJobs();
  QString line = QStringLiteral("%1/%2 finished, %3 not ok")
                     .arg(m_runner->finishedCount())
                     .arg(m_runner->count())
                     .arg(m_runner->failedCount());
  if (running.isEmpty())
    return line;
  double total = 0;
  for (const FleetJob *job : running)
    total += job->bytesPerSecond();
  return line + QStringLiteral(", %1 running, %2").arg(running.size()).arg(rate(total));
}

void FleetProgress::clearLive() {
  // Moves the cursor up by the block's height and erases to the end of the screen. This relies on
  // the cursor standing on the line below the block, where redraw() leaves it.
  if (m_liveLines > 0)
    write(QStringLiteral("\x1b[%1A\x1b[J").arg(m_liveLines));
  m_liveLines = 0;
}

void FleetProgress::redraw() {
  clearLive();
  const winsize size = terminalSize(m_out);
  // Three rows are held back for the "..." line, the total and the cursor's own line. On 24 rows
  // that allows 21 loggers, so the block never scrolls off the top, where the cursor could not
  // reach it.
  const int room = std::max(1, size.ws_row - 3);
  QStringList lines;
  for (int i = 0; i < m_runner->count(); ++i) {
    if (!m_runner->job(i))
      continue;
    if (lines.size() == room) {
      lines << QStringLiteral("...");
      break;
    }
    lines << liveLine(i);
  }
  lines << totalLine();
  // A wrapped line would throw the next redraw's line count off.
  for (QString &line : lines)
    line.truncate(std::max(1, size.ws_col - 1));
  write(lines.join(QLatin1Char('\n')) + QLatin1Char('\n'));
  std::fflush(m_out);
  m_liveLines = int(lines.size());
}

void FleetProgress::summary() {
  if (m_live) {
    // Stopped before the erase, so no later tick draws a block under the summary.
    m_redraw.stop();
    clearLive();
  }
  write(totalLine() + QLatin1Char('\n'));
  std::fflush(m_out);
}

} // namespace qrl
