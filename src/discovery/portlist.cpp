#include "discovery/portlist.h"

#include "platform/comnames.h"

#include <QDir>
#include <QFileInfo>
#include <QSerialPortInfo>

namespace qrl {
namespace {

// A USB adapter keeps its number wherever it is plugged in when we record its
// by-id link rather than the ttyUSBn it happens to get.
QString stableDevicePath(const QSerialPortInfo &info) {
  const QDir byId(QStringLiteral("/dev/serial/by-id"));
  for (const QFileInfo &link : byId.entryInfoList(QDir::System | QDir::Files)) {
    if (link.canonicalFilePath() == info.systemLocation())
      return link.absoluteFilePath();
  }
  return info.systemLocation();
}

} // namespace

QStringList serialPortNames() {
  ComNameTable table;
  for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts())
    table.assign(stableDevicePath(info));
  QStringList names;
  for (const auto &[number, device] : table.entries()) {
    if (QFileInfo::exists(device))
      names << ComNameTable::comName(number);
  }
  return names;
}

QStringList modemNames() {
  QStringList names;
  for (const auto &[name, port] : ModemList().entries())
    names << name;
  return names;
}

} // namespace qrl
