#include "session/maintenancerules.h"

namespace qrl {
namespace {
// Older firmware takes its updates by YMODEM from the logger's own menu.
constexpr double kMaintenanceVersion = 1.8;
} // namespace

QString maintenanceRefusal(MaintenanceKind kind, double loggerVersion, bool runningMode) {
  if (loggerVersion < kMaintenanceVersion)
    return QStringLiteral("%1 <V1.8 should be performed by yModem transfer from the \"Logger "
                          "Maintenance Menu\"!")
        .arg(MaintenanceExchange::titleFor(kind));
  if (!runningMode)
    return QStringLiteral("Please quit the \"Logger Configuration Menu\" and return to "
                          "\"Running-mode\" and try again!");
  return {};
}

} // namespace qrl
