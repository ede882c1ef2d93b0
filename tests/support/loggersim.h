#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

// Starts the logger simulator with exactly `arguments`, its relay password
// `password`, and waits up to `ms` for the line it prints once it is ready
// ("listening 127.0.0.1:N" or "pty /dev/pts/N"). Returns that line, trimmed;
// empty when the simulator did not come up.
inline QByteArray launchLoggerSim(QProcess &sim, const QStringList &arguments,
                                  const QByteArray &password = "pw", int ms = 5000) {
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("QRL_SIM_PASSWORD", QString::fromLatin1(password));
  sim.setProcessEnvironment(env);
  sim.start(qEnvironmentVariable("QRL_BUILD_DIR") + "/qrl-logger-sim", arguments);
  if (!sim.waitForStarted(ms))
    return {};
  QByteArray out;
  QDeadlineTimer deadline(ms);
  while (!out.contains('\n') && !deadline.hasExpired()) {
    sim.waitForReadyRead(50);
    out += sim.readAllStandardOutput();
  }
  return out.left(out.indexOf('\n')).trimmed();
}

// The port in a "listening 127.0.0.1:N" line, 0 in any other.
inline quint16 listeningPort(const QByteArray &line) {
  return line.startsWith("listening ") ? quint16(line.split(':').last().toUInt()) : 0;
}

// Starts the logger simulator as a relay (user "op", password "pw") in front of
// logger 4711 with version 1.9 on loopback port `port` (0: a free one); `extra`
// adds options (faults, --store ...). Returns the port, 0 when it did not come up.
inline quint16 startLoggerSim(QProcess &sim, const QStringList &extra = {}, quint16 port = 0) {
  return listeningPort(launchLoggerSim(
      sim, QStringList{"--listen", QStringLiteral("127.0.0.1:%1").arg(port), "--relay", "--user",
                       "op", "--sn", "4711", "--version", "1.9"} +
               extra));
}

inline void stopLoggerSim(QProcess &sim) {
  sim.terminate();
  if (!sim.waitForFinished(5000)) {
    sim.kill();
    sim.waitForFinished(5000);
  }
}
