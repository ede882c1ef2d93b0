#pragma once

#include "fleet/fleetresult.h"

#include <QByteArray>
#include <QList>

namespace qrl {

// The report of a run, one row per logger in the order the sessions were given:
// session file, link, serial number, version, mode, result, message, bytes, seconds,
// and for exec the reply.
QByteArray reportCsv(const QList<FleetResult> &rows, bool withReply = false);
QByteArray reportJson(const QString &command, const QList<FleetResult> &rows,
                      bool withReply = false);

// "running", "not running", or "unknown" when the logger was never reached
// (the link never came up, or a relay refused it).
QString modeName(const FleetResult &row);

} // namespace qrl
