#pragma once

#include "platform/modems.h"

#include <QHash>
#include <QStringList>

namespace qrl {

// Replaces the list with the machine's serial ports by COM name, in number
// order, then each modem's port (upper case) that is not listed yet, ignoring
// case. Never fails; a source that is missing gives a shorter list. No port is
// opened, so one that another program holds is listed all the same.
void ListSerialPorts(QStringList &list);

// What a user needs to tell COM names apart, by COM name: the device path and,
// for a USB adapter, its product and serial number.
QHash<QString, QString> DescribePorts(const QStringList &comNames);

// The modems a settings dialog offers, read once per dialog. Linux has no
// telephony service whose messages would need draining, so nothing runs in the
// background and nothing needs a lock.
class TModemLink {
public:
  // (Re)reads the modem list; false when no source of modems could be read,
  // in which case the list is empty.
  bool Initialize();
  void Shutdown();

  // Appends each modem's port name in upper case unless the list holds it
  // already (ignoring case).
  void AddModemPorts(QStringList &list, bool clear) const;
  // Appends each modem's name, duplicates included; a non-empty port filter
  // keeps only the modems on that port (ignoring case).
  void GetModemNames(QStringList &list, const QString &portFilter, bool clear) const;

private:
  QList<TModemDevice> m_devices;
};

} // namespace qrl
