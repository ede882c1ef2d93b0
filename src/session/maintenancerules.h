#pragma once

#include "maintenance/maintenanceexchange.h"

#include <QString>

namespace qrl {

// The checks the window makes before a remote firmware upgrade or
// configuration update: the logger's version and mode as the session keeps
// them. Returns the refusal text to show, empty when the command may go on.
QString maintenanceRefusal(MaintenanceKind kind, double loggerVersion, bool runningMode);

} // namespace qrl
