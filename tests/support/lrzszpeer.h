#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <csignal>
#include <unistd.h>

// lrzsz's sb or rb on one end of a pseudo-terminal pair, run in `folder`: the
// independent YMODEM the program is tested against. Killed on destruction.
// With a line shape (lineShape()) it sits at the far end of a slow line:
// qrl-line-shaper carries its bytes at the given speed, latency and stalls.
class LrzszPeer {
public:
  // Arguments of qrl-line-shaper: `baud` (0: full speed), `latencyMs` each way,
  // `stall` "MS@BYTES" of quiet in the peer's output.
  static QStringList lineShape(int baud, int latencyMs = 0, const QString &stall = {}) {
    QStringList shape{QStringLiteral("--baud"), QString::number(baud), QStringLiteral("--latency"),
                      QString::number(latencyMs)};
    if (!stall.isEmpty())
      shape << QStringLiteral("--stall") << stall;
    return shape;
  }

  ~LrzszPeer() {
    if (m_process.state() != QProcess::NotRunning) {
      // The whole group: the shell and lrzsz under it.
      ::kill(-pid_t(m_process.processId()), SIGKILL);
      m_process.waitForFinished(5000);
    }
  }

  void start(const QString &program, const QStringList &arguments, const QString &tty,
             const QString &folder, const QStringList &shape = {}) {
    QStringList quoted;
    if (!shape.isEmpty()) {
      quoted << shellQuote(qEnvironmentVariable("QRL_BUILD_DIR") +
                           QStringLiteral("/qrl-line-shaper"));
      for (const QString &argument : shape)
        quoted << shellQuote(argument);
      quoted << QStringLiteral("--") << program;
    }
    for (const QString &argument : arguments)
      quoted << shellQuote(argument);
    // lrzsz talks on its standard input and output, which must be the line.
    const QString line =
        QStringLiteral("exec %1 %2 <%3 >%3 2>>%4")
            .arg(shape.isEmpty() ? program : QString(), quoted.join(QLatin1Char(' ')),
                 shellQuote(tty), shellQuote(folder + QStringLiteral("/../lrzsz.log")));
    m_process.setWorkingDirectory(folder);
    m_process.setChildProcessModifier([] { ::setpgid(0, 0); });
    m_process.start(QStringLiteral("sh"), {QStringLiteral("-c"), line});
    m_process.waitForStarted(5000);
  }

  bool running() const { return m_process.state() != QProcess::NotRunning; }
  // For a wait in an event loop: emits finished() when lrzsz has exited.
  const QProcess *process() const { return &m_process; }
  int exitCode() const {
    return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
  }

private:
  static QString shellQuote(const QString &text) {
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
  }

  QProcess m_process;
};
