/*
 * Holds a snapshot of what discoverModems found: Initialize takes it afresh and the list methods
 * only read it, so before Initialize or after Shutdown they add no names.
 */
#include "discovery/modemlink.h"

#include <QFileInfo>

namespace qrl {

bool TModemLink::Initialize() {
  Shutdown();
  m_devices = discoverModems();
  // Without sysfs only the user's own list can name a modem.
  return !m_devices.isEmpty() || QFileInfo::exists(sysfsRoot() + QStringLiteral("/class/tty"));
}

void TModemLink::Shutdown() { m_devices.clear(); }

void TModemLink::AddModemPorts(QStringList &list, bool clear) const {
  if (clear)
    list.clear();
  for (const TModemDevice &device : m_devices) {
    const QString port = device.PortName.toUpper();
    // The check runs against the growing list, so two modems on COM5 give one entry.
    if (!list.contains(port, Qt::CaseInsensitive))
      list.append(port);
  }
}

void TModemLink::GetModemNames(QStringList &list, const QString &portFilter, bool clear) const {
  if (clear)
    list.clear();
  for (const TModemDevice &device : m_devices)
    if (portFilter.isEmpty() || device.PortName.compare(portFilter, Qt::CaseInsensitive) == 0)
      list.append(device.Name);
}

} // namespace qrl
