#pragma once

#include <QList>
#include <QString>

namespace qrl {

// One modem the program can dial with: its name as listed to the user and the
// COM name of its port ("COM3").
struct TModemDevice {
  QString Name;
  QString PortName;
};

// Where sysfs is mounted. Tests describe fake devices in a folder of their own;
// an empty root restores "/sys".
void setSysfsRoot(const QString &root);
QString sysfsRoot();

// Every modem, in discovery order: the USB devices that declare themselves
// AT-command modems (named from their vendor and model), then the user's modem
// list. Reads files only; no port is opened. Sources that are missing simply
// add nothing.
QList<TModemDevice> discoverModems();

// A modem's name as a session's "MODEM" value. A name Latin-1 can hold is
// stored in Latin-1, as it always was; any other (a USB modem may name itself
// in any script) in UTF-8. Bytes that are valid UTF-8 and not plain ASCII read
// as UTF-8, all others as Latin-1; a Latin-1 name whose bytes would read as
// UTF-8 is stored in UTF-8 too, so every name reads back as it was stored.
QByteArray encodeModemName(const QString &name);
QString decodeModemName(const QByteArray &bytes);

// Port of the first modem named exactly `name` (letter case counts); empty if none.
QString modemPort(const QString &name);

} // namespace qrl
