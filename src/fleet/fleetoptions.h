#pragma once

#include "fleet/fleetresult.h"

#include <QString>
#include <QStringList>

namespace qrl {

// The fleet tool's command line.
struct FleetOptions {
  QString command; // probe, upgrade, config
  FleetTask task;
  QStringList sessionFiles;
  int parallel = 8;
  QString reportPath; // empty: the report goes to standard output
  bool json = false;
};

// The environment variable the relay password is read from.
inline constexpr char kPasswordVariable[] = "QRL_FLEET_PASSWORD";

// Parses the arguments (program name first). On --help fills `message` with
// the help and returns false with exitCode 0; on an error, a message and 2.
bool parseFleetOptions(const QStringList &arguments, FleetOptions &options, QString &message,
                       int &exitCode);

// Session files named by the arguments: files as given, folders as their
// .zvc files in name order. A name that is neither is an error.
QStringList collectSessionFiles(const QStringList &arguments, QString &error);

// Whether any of the sessions is a relay session whose file holds no password.
bool needsRelayPassword(const QStringList &sessionFiles);

} // namespace qrl
