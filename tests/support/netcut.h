#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <sched.h>

#include <cerrno>
#include <cstring>

// Cuts TCP links for real: the test process moves into a network namespace of
// its own (so the machine's traffic is never touched; it needs root, as in
// CI), and an nftables rule there drops every packet of a link on arrival, as
// a cut line would.
namespace test {

inline bool runTool(const QString &program, const QStringList &arguments, QString &output) {
  QProcess process;
  process.start(program, arguments);
  const bool done = process.waitForFinished(10000);
  output = QString::fromLocal8Bit(process.readAllStandardError() + process.readAllStandardOutput());
  return done && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Moves the process, and so the simulator it starts, into a namespace with
// loopback up. Returns why it could not, or an empty string.
inline QString enterOwnNetwork() {
  if (::unshare(CLONE_NEWNET) != 0)
    return QStringLiteral("cannot make a network namespace (this check needs root): %1")
        .arg(QString::fromLocal8Bit(std::strerror(errno)));
  QString out;
  if (!runTool(QStringLiteral("ip"), {"link", "set", "lo", "up"}, out))
    return "cannot bring up loopback in the namespace: " + out;
  if (!runTool(QStringLiteral("nft"), {"list tables"}, out))
    return "nft is needed to cut the link: " + out;
  return {};
}

// Every packet to or from `port` is lost from now on; what is sent counts as sent.
inline bool cutTcpPort(quint16 port, QString &error) {
  return runTool(QStringLiteral("nft"),
                 {QStringLiteral("add table inet qrlcut; "
                                 "add chain inet qrlcut in { type filter hook input priority 0; }; "
                                 "add rule inet qrlcut in tcp sport %1 drop; "
                                 "add rule inet qrlcut in tcp dport %1 drop")
                      .arg(port)},
                 error);
}

inline void healTcpPorts() {
  QString ignored;
  runTool(QStringLiteral("nft"), {"delete table inet qrlcut"}, ignored);
}

} // namespace test
