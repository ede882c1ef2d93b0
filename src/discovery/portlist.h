#pragma once

#include <QStringList>

namespace qrl {

// COM names of the machine's serial ports, for the COM-port dialog.
QStringList serialPortNames();
// Names of the dial-up modems, in discovery order, for the modem dialog.
QStringList modemNames();

} // namespace qrl
