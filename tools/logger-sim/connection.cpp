#include "connection.h"

#include "loggersession.h"
#include "readable.h"

#include <QTextStream>

Connection::Connection(int id, const SimOptions &options, CameraPictures *pictures, QObject *parent)
    : QObject(parent), id_(id), options_(options), pictures_(pictures), gate_(options) {}

Connection::~Connection() = default;

void Connection::open() {
  log(QStringLiteral("link opened"));
  if (!options_.relay)
    startLogger();
}

void Connection::receive(const QByteArray &bytes) {
  if (closing_)
    return;
  if (linked_) {
    feedLogger(bytes);
    return;
  }
  // The relay phase is never logged raw: the link command carries the password.
  QByteArray rest;
  switch (gate_.take(bytes, rest)) {
  case RelayGate::Verdict::NeedMore:
    return;
  case RelayGate::Verdict::Refused:
    log(QStringLiteral("relay: %1 refused: %2").arg(gate_.shownCommand(), gate_.refusal()));
    closing_ = true;
    emit output(QStringLiteral("LINK_REFUSED: %1\r\n").arg(gate_.refusal()).toLatin1());
    emit closeRequested(false);
    return;
  case RelayGate::Verdict::Linked:
    log(QStringLiteral("relay: %1 linked").arg(gate_.shownCommand()));
    // The relay passes on the line the logger names itself with before it
    // reports the link, so the program knows whom it linked to.
    if (!options_.linkFirst)
      emit output(QStringLiteral("SN=%1\r\n").arg(options_.sn).toUtf8());
    emit output("LINK_ESTABLISHED\r\n");
    startLogger();
    if (!rest.isEmpty())
      feedLogger(rest);
    return;
  }
}

void Connection::startLogger() {
  linked_ = true;
  logger_ = std::make_unique<LoggerSession>(options_, pictures_);
  connect(logger_.get(), &LoggerSession::output, this, &Connection::output);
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
    log(QStringLiteral("<- %1").arg(readableBytes(taken)));
    logger_->receive(taken);
  }
  if (drop) {
    log(QStringLiteral("fault: dropping the link after %1 bytes").arg(loggerBytes_));
    closing_ = true;
    emit closeRequested(true);
  }
}

void Connection::log(const QString &line) const {
  if (!options_.verbose)
    return;
  QTextStream err(stderr);
  err << "[" << id_ << "] " << line << "\n";
  err.flush();
}
