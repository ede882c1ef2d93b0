// qrl-line-shaper: puts a command at the far end of a slow line. Its own standard input
// and output are the line (a pseudo-terminal, for tests); the command talks on pipes,
// and every byte between them goes through the line's shape.
//
//   qrl-line-shaper --baud 1200 [--latency MS] [--stall MS@BYTES] -- sb -k data.log

#include "lineshaper.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QProcess>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// write() may take only part of the data or be interrupted by a signal, so this repeats until all
// of it is out. An empty array succeeds without a call; an error or a write of nothing returns
// false.
bool writeAll(int fd, const QByteArray &bytes) {
  qsizetype at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.constData() + at, size_t(bytes.size() - at));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    at += n;
  }
  return true;
}

// Returns the exit status for main() to pass on, so a bad option and a command that does not start
// both end with 2.
int usage(const QString &message) {
  std::fprintf(stderr, "qrl-line-shaper: %s\n", qPrintable(message));
  return 2;
}

} // namespace

int main(int argc, char *argv[]) {
  QCoreApplication app(argc, argv);
  // Writing to a closed pipe then fails with an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  QCommandLineParser parser;
  parser.setApplicationDescription("Runs COMMAND behind a shaped line on stdin/stdout.");
  parser.addHelpOption();
  const QCommandLineOption baud("baud", "Bytes move at N/10 per second.", "n");
  const QCommandLineOption latency("latency", "Each direction delayed by MS.", "ms");
  const QCommandLineOption stall("stall", "The command's output quiet for MS after BYTES.",
                                 "ms@bytes");
  parser.addOptions({baud, latency, stall});
  parser.addPositionalArgument("command", "The command and its arguments, after --.");
  parser.process(app);

  LineShape shape;
  // Text that is not a number gives 0, which leaves that kind of shaping off.
  shape.baud = parser.value(baud).toInt();
  shape.latencyMs = parser.value(latency).toInt();
  for (const QString &what : parser.values(stall))
    if (!shape.addStall(what))
      return usage("--stall takes MS@BYTES");
  QStringList command = parser.positionalArguments();
  if (command.isEmpty())
    return usage("no command given");

  ShapedLine line(shape);
  QProcess child;
  // The command's error output bypasses the shaped line and goes straight to ours.
  child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  int exitCode = 1;
  bool childDone = false;
  // The command can end while its output is still crossing the slow line. Both events that can
  // complete the condition, a delivery and the command's end, therefore call this.
  auto quitWhenDrained = [&] {
    if (childDone && line.fromLogger.queued() == 0)
      QCoreApplication::exit(exitCode);
  };

  QObject::connect(&line.toLogger, &ShapedDirection::delivered, &child,
                   [&](const QByteArray &bytes) { child.write(bytes); });
  QObject::connect(&line.fromLogger, &ShapedDirection::delivered, &app,
                   [&](const QByteArray &bytes) {
                     writeAll(STDOUT_FILENO, bytes);
                     quitWhenDrained();
                   });
  QObject::connect(&child, &QProcess::readyReadStandardOutput, &app,
                   [&] { line.fromLogger.push(child.readAllStandardOutput()); });
  QObject::connect(&child, &QProcess::finished, &app, [&](int code, QProcess::ExitStatus status) {
    // What is left in the pipe must enter the line before childDone is set. On an unshaped line
    // this push delivers at once, while childDone is still false, so the explicit call below does
    // the quitting.
    line.fromLogger.push(child.readAllStandardOutput());
    // A command killed by a signal has no exit code of its own and is reported as 1.
    exitCode = status == QProcess::NormalExit ? code : 1;
    childDone = true;
    quitWhenDrained();
  });

  ::fcntl(STDIN_FILENO, F_SETFL, ::fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK);
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
    char buffer[4096];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    // EAGAIN and EINTR only mean nothing was read this time; the notifier fires again when there
    // is input. End of file and other errors end the command.
    if (n > 0)
      line.toLogger.push(QByteArray(buffer, n));
    else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      // The line is gone: so is the peer.
      input.setEnabled(false);
      // Bytes still queued toward the command are not waited for. Its finished signal then leads
      // to the normal way out.
      child.kill();
    }
  });

  // What remains in the list after this are the command's arguments.
  const QString program = command.takeFirst();
  child.start(program, command);
  if (!child.waitForStarted(5000))
    return usage("cannot start " + program);
  return QCoreApplication::exec();
}
