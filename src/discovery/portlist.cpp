/*
 * Turns the serial ports the system reports into COM names through ComNameTable, and turns such
 * names back into device paths with a description. Both functions query the system at each call,
 * so a port unplugged in between can be listed and yet get no USB details.
 */
#include "discovery/modemlink.h"

#include "platform/comnames.h"

#include <QFileInfo>
#include <QSerialPortInfo>

namespace qrl {

void ListSerialPorts(QStringList &list) {
  list.clear();
  // Every device the system reports gets its stable number first; lines added
  // by hand (a socat pseudo-terminal) are listed while their device exists.
  ComNameTable table;
  for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
    table.assign(stableDevicePath(info.systemLocation()));
  for (const auto &[number, device] : table.entries())
    if (QFileInfo::exists(device))
      list.append(ComNameTable::comName(number));

  TModemLink modems;
  // The result can be ignored, since a failed Initialize leaves no modems to add.
  modems.Initialize();
  modems.AddModemPorts(list, false);
}

QHash<QString, QString> DescribePorts(const QStringList &comNames) {
  const ComNameTable table;
  const QList<QSerialPortInfo> system = QSerialPortInfo::availablePorts();
  QHash<QString, QString> descriptions;
  for (const QString &name : comNames) {
    const QString device = table.device(ComNameTable::comNumber(name));
    if (device.isEmpty())
      continue;
    QString text = device;
    // Symbolic links are resolved because systemLocation is compared with the real device node;
    // the path is empty when the device no longer exists.
    const QString target = QFileInfo(device).canonicalFilePath();
    for (const QSerialPortInfo &info : system) {
      if (target.isEmpty() || info.systemLocation() != target || !info.hasVendorIdentifier())
        continue;
      const QString product =
          info.description().isEmpty() ? info.manufacturer() : info.description();
      text += QLatin1Char('\n') + product;
      if (!info.serialNumber().isEmpty())
        text += QStringLiteral(", serial number %1").arg(info.serialNumber());
    }
    descriptions.insert(name, text);
  }
  return descriptions;
}

} // namespace qrl
