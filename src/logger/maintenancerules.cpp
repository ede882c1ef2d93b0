#include "logger/maintenancerules.h"

namespace qrl {
namespace {
// Older firmware takes its updates by YMODEM from the logger's own menu.
constexpr double kMaintenanceVersion = 1.8;
// The first firmware whose pass-through reaches a camera.
constexpr double kCameraVersion = 1.9;

QString quitMenuFirst() {
  return QStringLiteral("Please quit the \"Logger Configuration Menu\" and return to "
                        "\"Running-mode\" and try again!");
}
} // namespace

QString maintenanceRefusal(MaintenanceKind kind, double loggerVersion, bool runningMode) {
  if (loggerVersion < kMaintenanceVersion)
    return QStringLiteral("%1 <V1.8 should be performed by yModem transfer from the \"Logger "
                          "Maintenance Menu\"!")
        .arg(MaintenanceExchange::titleFor(kind));
  if (!runningMode)
    return quitMenuFirst();
  return {};
}

QString cameraRefusal(double loggerVersion, bool runningMode) {
  if (loggerVersion < kCameraVersion)
    return QStringLiteral("Camera feature requires firmware V1.9 at least!");
  if (!runningMode)
    return quitMenuFirst();
  return {};
}

} // namespace qrl
