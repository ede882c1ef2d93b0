#pragma once

#include "maintenance/maintenanceexchange.h"

#include <QString>

namespace qrl {

// The checks the window makes before a remote firmware upgrade, a
// configuration update or the camera: the logger's version and mode as the session keeps
// them. Returns the refusal text to show, empty when the command may go on.
QString maintenanceRefusal(MaintenanceKind kind, double loggerVersion, bool runningMode);
// The same for showing the camera.
QString cameraRefusal(double loggerVersion, bool runningMode);

} // namespace qrl
