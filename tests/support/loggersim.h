#pragma once

#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

// Starts the logger simulator as a relay (user "op", password "pw") in front of
// logger 4711 with version 1.9 on a free loopback port; `extra` adds options
// (faults, --store ...). Returns the port, 0 when it did not come up.
inline quint16 startLoggerSim(QProcess &sim, const QStringList &extra = {}) {
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("QRL_SIM_PASSWORD", "pw");
  sim.setProcessEnvironment(env);
  sim.start(qEnvironmentVariable("QRL_BUILD_DIR") + "/qrl-logger-sim",
            QStringList{"--listen", "127.0.0.1:0", "--relay", "--user", "op", "--sn", "4711",
                        "--version", "1.9"} +
                extra);
  if (!sim.waitForStarted(5000))
    return 0;
  QByteArray out;
  QDeadlineTimer deadline(5000);
  while (!out.contains('\n') && !deadline.hasExpired()) {
    sim.waitForReadyRead(50);
    out += sim.readAllStandardOutput();
  }
  return quint16(out.trimmed().split(':').last().toUInt());
}

inline void stopLoggerSim(QProcess &sim) {
  sim.terminate();
  if (!sim.waitForFinished(5000))
    sim.kill();
}
