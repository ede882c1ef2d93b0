// qrl-fleet: the logger maintenance exchange, or the operator's console dialogue,
// on many loggers at once, without a window. See --help.

#include "fleet/descriptorlimit.h"
#include "fleet/epolldispatcher.h"
#include "fleet/fleetoptions.h"
#include "fleet/fleetprogress.h"
#include "fleet/fleetreport.h"
#include "fleet/fleetrunner.h"
#include "fleet/terminalpassword.h"
#include "platform/ticks.h"

#include <QCoreApplication>
#include <QSaveFile>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>

using namespace qrl;

namespace {

constexpr int kExitInterrupted = 130;
int g_signalPipe[2] = {-1, -1};

void onSignal(int signal) {
  // A second Ctrl+C ends the program at once.
  std::signal(signal, SIG_DFL);
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(g_signalPipe[0], &byte, 1);
}

// Ctrl+C and SIGTERM reach the event loop through a socket pair, the only thing
// a handler may safely touch.
bool onInterrupt(QObject *owner, std::function<void()> then) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
    return false;
  auto *notifier = new QSocketNotifier(g_signalPipe[1], QSocketNotifier::Read, owner);
  QObject::connect(notifier, &QSocketNotifier::activated, owner, [then] {
    char byte = 0;
    [[maybe_unused]] const auto got = ::read(g_signalPipe[1], &byte, 1);
    then();
  });
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}

void printError(const QString &text) { std::fprintf(stderr, "qrl-fleet: %s\n", qPrintable(text)); }

std::optional<QByteArray> relayPassword() {
  if (qEnvironmentVariableIsSet(kPasswordVariable))
    return qgetenv(kPasswordVariable);
  return askPasswordOnTerminal(QStringLiteral("Relay password: "));
}

// A report that cannot be written goes to standard output instead: the run's
// results are not lost.
bool writeReport(const FleetOptions &options, const QByteArray &report) {
  if (!options.reportPath.isEmpty()) {
    QSaveFile file(options.reportPath);
    if (file.open(QIODevice::WriteOnly) && file.write(report) == report.size() && file.commit())
      return true;
    printError(QStringLiteral("cannot write the report %1: %2; here it is")
                   .arg(options.reportPath, file.errorString()));
  }
  std::fwrite(report.constData(), 1, size_t(report.size()), stdout);
  std::fflush(stdout);
  return options.reportPath.isEmpty();
}

} // namespace

int main(int argc, char *argv[]) {
  QCoreApplication::setEventDispatcher(new EpollDispatcher);
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("qrl-fleet"));
  // Tests shorten every protocol wait with a shorter tick.
  if (const int tickMs = qEnvironmentVariableIntValue("QRL_TICK_MS"); tickMs > 0)
    setTickLength(std::chrono::milliseconds(tickMs));

  FleetOptions options;
  QString message;
  int exitCode = 0;
  if (!parseFleetOptions(QCoreApplication::arguments(), options, message, exitCode)) {
    if (exitCode == 0)
      std::fputs(qPrintable(message), stdout);
    else
      printError(message);
    return exitCode;
  }
  if (needsRelayPassword(options.sessionFiles)) {
    const std::optional<QByteArray> password = relayPassword();
    if (!password) {
      printError(QStringLiteral("no terminal to ask the relay password on: set %1")
                     .arg(QLatin1String(kPasswordVariable)));
      return 2;
    }
    options.task.password = *password;
  }

  // A link holds its socket, and its transcript when there is one.
  const int perLink = options.task.transcripts ? 2 : 1;
  QString notice;
  const int parallel = linksWithinDescriptorLimit(
      std::min(options.parallel, int(options.sessionFiles.size())), perLink, notice);
  if (!notice.isEmpty())
    printError(notice);

  FleetRunner runner(options.sessionFiles, options.task, parallel);
  FleetProgress progress(&runner, stderr, ::isatty(STDERR_FILENO) == 1);
  if (!onInterrupt(&app, [&runner] { runner.interrupt(); })) {
    printError(QStringLiteral("cannot install the Ctrl+C handler"));
    return 1;
  }
  QObject::connect(&runner, &FleetRunner::allFinished, &app, [&] {
    progress.summary();
    const bool withReply = options.task.action == FleetAction::Exec;
    const QByteArray report = options.json
                                  ? reportJson(options.command, runner.results(), withReply)
                                  : reportCsv(runner.results(), withReply);
    const bool written = writeReport(options, report);
    if (runner.interrupted())
      QCoreApplication::exit(kExitInterrupted);
    else
      QCoreApplication::exit(written && runner.allSucceeded() ? 0 : 1);
  });
  runner.start();
  return QCoreApplication::exec();
}
