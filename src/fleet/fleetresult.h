#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

namespace qrl {

struct ConsoleScript;
class TranscriptFolder;

// What the fleet tool does with each logger.
enum class FleetAction { Probe, Upgrade, Config, Exec };

// The same for every logger of one run.
struct FleetTask {
  FleetAction action = FleetAction::Probe;
  QString firmwarePath;                          // upgrade
  QString configDir;                             // config: LOGGER_<serial number>.cfg files
  std::shared_ptr<const ConsoleScript> script;     // exec
  std::shared_ptr<TranscriptFolder> transcripts; // exec, when asked for
  // Relay password for sessions whose file holds none. Memory only.
  QByteArray password;
  // From the start of the link to a complete banner.
  std::chrono::milliseconds bannerWait{10000};
  // From the start of the link to the report row, whatever happens, so that a
  // run from cron always ends. An hour: a 30 MB firmware at the pump's pace.
  std::chrono::milliseconds deadline{3600 * 1000};
  // Stands for every session's KEEPALIVE when not empty.
  QByteArray keepAlive;
};

enum class FleetOutcome { Pending, Ok, Failed, Refused, Skipped, Interrupted };

// One row of the report.
struct FleetResult {
  QString sessionFile;
  QString link; // the window's status summary of the link
  QByteArray serialNumber;
  std::optional<double> version; // unset: no version line was read
  std::optional<bool> running;   // unset: the link never came up
  FleetOutcome outcome = FleetOutcome::Pending;
  QString message;
  qint64 bytes = 0;
  double seconds = 0;
  QString reply; // exec: the line the final expect matched
};

QString outcomeName(FleetOutcome outcome);

} // namespace qrl
