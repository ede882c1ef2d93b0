/*
 * Runs an lrzsz program as a child process and passes a YMODEM batch through its standard input
 * and output. Link bytes enter through write(), and the child's replies leave as output(). After a
 * start that returned true, finished() carries the exit code, or -1 for a crash or failed launch.
 */
#include "ymodemchild.h"

#include <QStandardPaths>

namespace {
constexpr int kKillWaitMs = 1000;
}

YmodemChild::YmodemChild(QObject *parent) : QObject(parent) {
  process_.setProcessChannelMode(QProcess::SeparateChannels);
  // lrzsz chatters on stderr; a test peer must not flood its caller's log.
  process_.setStandardErrorFile(QProcess::nullDevice());
  connect(&process_, &QProcess::readyReadStandardOutput, this,
          [this] { emit output(process_.readAllStandardOutput()); });
  connect(&process_, &QProcess::finished, this, [this](int exitCode, QProcess::ExitStatus status) {
    // Drained here so the child's last bytes go out ahead of finished().
    const QByteArray rest = process_.readAllStandardOutput();
    if (!rest.isEmpty())
      emit output(rest);
    emit finished(status == QProcess::NormalExit ? exitCode : -1);
  });
  connect(&process_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
    // A crash also raises QProcess::finished, so handling it here would report it twice.
    if (error == QProcess::FailedToStart)
      emit finished(-1);
  });
}

YmodemChild::~YmodemChild() {
  // The link may close mid-batch; the child must not outlive it.
  process_.disconnect(this);
  if (process_.state() != QProcess::NotRunning) {
    process_.kill();
    process_.waitForFinished(kKillWaitMs);
  }
}

bool YmodemChild::startSend(const QStringList &files) {
  return start(QStringLiteral("sb"), QStringList{QStringLiteral("-k")} + files, QString());
}

bool YmodemChild::startReceive(const QString &folder) {
  return start(QStringLiteral("rb"), {QStringLiteral("-y")}, folder);
}

bool YmodemChild::start(const QString &program, const QStringList &arguments,
                        const QString &folder) {
  const QString path = QStandardPaths::findExecutable(program);
  // On false no finished() follows.
  if (path.isEmpty())
    return false;
  // rb stores files in its working directory; sb passes an empty folder and inherits the caller's.
  if (!folder.isEmpty())
    process_.setWorkingDirectory(folder);
  process_.start(path, arguments);
  return true;
}

void YmodemChild::write(const QByteArray &bytes) {
  if (process_.state() == QProcess::Running)
    process_.write(bytes);
}
