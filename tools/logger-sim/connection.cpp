#include "connection.h"

#include "loggersession.h"
#include "readable.h"

#include <QTextStream>

#include <algorithm>
#include <limits>
#include <utility>

Connection::Connection(int id, const SimOptions &options, CameraPictures *pictures, QObject *parent)
    : QObject(parent), id_(id), options_(options), pictures_(pictures), gate_(options),
      line_(options.line), hold_(options.line.holds) {
  // With flow control the program's bytes come at the line's pace, and stop when asked.
  if (options.line.xoff && options.line.baud > 0)
    hold_.setRate(options.line.baud / 10.0);
  // A logger stores a YMODEM block between blocks, not inside one: lrzsz's rb
  // (our stand-in receiver) gives up on a block after a second without a byte.
  line_.toLogger.setPauseLimit([this] {
    constexpr int kYmodemGapMs = 800;
    return logger_ && logger_->inYmodem() ? kYmodemGapMs : std::numeric_limits<int>::max();
  });
  connect(&line_.toLogger, &ShapedDirection::delivered, this, [this](const QByteArray &bytes) {
    take(bytes);
    flowControl();
  });
  connect(&line_.fromLogger, &ShapedDirection::delivered, this, [this](const QByteArray &bytes) {
    emit output(bytes);
    if (closeWhenSent_ && line_.fromLogger.queued() == 0)
      emit closeRequested(false);
    serveConsole();
  });
}

Connection::~Connection() = default;

void Connection::open() {
  log(QStringLiteral("link opened"));
  if (!options_.relay)
    startLogger();
}

void Connection::receive(const QByteArray &bytes) {
  hold_.count(bytes.size());
  line_.toLogger.push(bytes);
  flowControl();
}

void Connection::send(const QByteArray &bytes) { line_.fromLogger.push(bytes); }

// An orderly close lets the bytes still on their way arrive first; a dropped
// link loses them.
void Connection::close(bool abrupt) {
  closing_ = true;
  if (abrupt || line_.fromLogger.queued() == 0)
    emit closeRequested(abrupt);
  else
    closeWhenSent_ = true;
}

void Connection::take(const QByteArray &bytes) {
  if (closing_)
    return;
  if (linked_) {
    keepInput(bytes);
    return;
  }
  // The relay phase is never logged raw: the link command carries the password.
  QByteArray rest;
  switch (gate_.take(bytes, rest)) {
  case RelayGate::Verdict::NeedMore:
    return;
  case RelayGate::Verdict::Refused:
    log(QStringLiteral("relay: %1 refused: %2").arg(gate_.shownCommand(), gate_.refusal()));
    send(QStringLiteral("LINK_REFUSED: %1\r\n").arg(gate_.refusal()).toLatin1());
    close(false);
    return;
  case RelayGate::Verdict::Linked:
    log(QStringLiteral("relay: %1 linked").arg(gate_.shownCommand()));
    // The relay passes on the line the logger names itself with before it
    // reports the link, so the program knows whom it linked to.
    if (!options_.linkFirst)
      send(QStringLiteral("SN=%1\r\n").arg(options_.sn).toUtf8());
    send("LINK_ESTABLISHED\r\n");
    startLogger();
    if (!rest.isEmpty())
      keepInput(rest);
    return;
  }
}

void Connection::startLogger() {
  linked_ = true;
  logger_ = std::make_unique<LoggerSession>(options_, pictures_);
  connect(logger_.get(), &LoggerSession::output, this, &Connection::send);
  connect(logger_.get(), &LoggerSession::log, this, &Connection::log);
  logger_->start();
}

void Connection::feedLogger(const QByteArray &bytes) {
  QByteArray taken = bytes;
  bool drop = false;
  if (options_.dropAfterBytes >= 0 && loggerBytes_ + taken.size() >= options_.dropAfterBytes) {
    taken.truncate(options_.dropAfterBytes - loggerBytes_);
    drop = true;
  }
  loggerBytes_ += taken.size();
  if (!taken.isEmpty()) {
    if (options_.verbose) // spelling out every byte costs more than serving them
      log(QStringLiteral("<- %1").arg(readableBytes(taken)));
    logger_->receive(taken);
  }
  if (drop) {
    log(QStringLiteral("fault: dropping the link after %1 bytes").arg(loggerBytes_));
    close(true);
  }
}

// A small logger's console (--rx-buffer) keeps what arrives while it is busy
// writing in a buffer of its own; what comes with that buffer full is lost, as
// a UART's overrun loses it.
void Connection::keepInput(const QByteArray &bytes) {
  if (options_.rxBufferBytes <= 0) {
    feedLogger(bytes);
    return;
  }
  const qsizetype kept =
      std::clamp<qsizetype>(options_.rxBufferBytes - input_.size(), 0, bytes.size());
  input_.append(bytes.constData(), kept);
  if (kept < bytes.size()) {
    inputLost_ += bytes.size() - kept;
    if (!std::exchange(losing_, true))
      log(QStringLiteral("console input full: throwing away what arrives"));
  } else if (std::exchange(losing_, false)) {
    log(QStringLiteral("console input has room again; %1 bytes thrown away in all")
            .arg(inputLost_));
  }
  serveConsole();
}

// Writing blocks the console: it takes its next byte once what it wrote last
// (the echo, an answer) has left the line.
void Connection::serveConsole() {
  if (serving_)
    return;
  serving_ = true;
  while (!input_.isEmpty() && logger_ && !closing_ && line_.fromLogger.queued() == 0) {
    const QByteArray next = input_.left(1);
    input_.remove(0, 1);
    feedLogger(next);
  }
  serving_ = false;
}

// A logger with a small input buffer asks the program to pause while the line brings
// bytes faster than it takes them. Like a UART it sends XOFF and XON at once, ahead of
// its own output still waiting on the line.
void Connection::flowControl() {
  constexpr qint64 kXoffAbove = 256;
  constexpr qint64 kXonAt = 64;
  if (!options_.line.xoff)
    return;
  const qint64 waiting = line_.toLogger.queued();
  if (!xoffSent_ && waiting > kXoffAbove) {
    xoffSent_ = true;
    hold_.setPaused(true);
    log(QStringLiteral("-> XOFF, %1 bytes waiting").arg(waiting));
    emit output(QByteArray(1, '\x13'));
  } else if (xoffSent_ && waiting <= kXonAt) {
    xoffSent_ = false;
    log(QStringLiteral("-> XON"));
    emit output(QByteArray(1, '\x11'));
    hold_.setPaused(false);
  }
}

void Connection::log(const QString &line) const {
  if (!options_.verbose)
    return;
  QTextStream err(stderr);
  err << "[" << id_ << "] " << line << "\n";
  err.flush();
}
