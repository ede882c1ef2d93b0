#pragma once

#include "platform/comnames.h"
#include "platform/modems.h"

#include <QDir>
#include <QFile>
#include <QSerialPortInfo>
#include <QStringList>

// A sysfs tree in a folder of the test's own, laid out as the kernel lays out
// USB serial devices: /class/tty/NAME links to the tty under its USB interface,
// whose "device" link leads back to the interface; the USB device above it
// carries the vendor and model strings. Discovery reads it instead of /sys.
class FakeSysfs {
public:
  explicit FakeSysfs(const QString &root) : m_root(root) {
    QDir().mkpath(m_root + QStringLiteral("/class/tty"));
    qrl::setSysfsRoot(m_root);
  }
  ~FakeSysfs() { qrl::setSysfsRoot({}); }

  struct Usb {
    QString tty;
    int interfaceClass = 2, subclass = 2, protocol = 1; // an AT-command modem
    QString manufacturer, product;
    QString vendorId = QStringLiteral("0baf"), productId = QStringLiteral("0303");
  };

  void add(const Usb &usb) {
    const QString device = QStringLiteral("devices/usb1/1-%1").arg(++m_devices);
    const QString interface = device + QStringLiteral("/1-%1:1.0").arg(m_devices);
    const QString ttyDir = interface + QStringLiteral("/tty/") + usb.tty;
    QDir().mkpath(path(ttyDir));
    write(device + QStringLiteral("/idVendor"), usb.vendorId);
    write(device + QStringLiteral("/idProduct"), usb.productId);
    if (!usb.manufacturer.isNull())
      write(device + QStringLiteral("/manufacturer"), usb.manufacturer);
    if (!usb.product.isNull())
      write(device + QStringLiteral("/product"), usb.product);
    write(interface + QStringLiteral("/bInterfaceClass"), hex(usb.interfaceClass));
    write(interface + QStringLiteral("/bInterfaceSubClass"), hex(usb.subclass));
    write(interface + QStringLiteral("/bInterfaceProtocol"), hex(usb.protocol));
    QFile::link(QStringLiteral("../../../1-%1:1.0").arg(m_devices),
                path(ttyDir + QStringLiteral("/device")));
    QFile::link(QStringLiteral("../../") + ttyDir, path(QStringLiteral("class/tty/") + usb.tty));
  }

  // A tty with no device behind it, as the virtual consoles are.
  void addVirtual(const QString &tty) {
    QDir().mkpath(path(QStringLiteral("devices/virtual/tty/") + tty));
    QFile::link(QStringLiteral("../../devices/virtual/tty/") + tty,
                path(QStringLiteral("class/tty/") + tty));
  }

private:
  QString path(const QString &relative) const { return m_root + QLatin1Char('/') + relative; }
  static QString hex(int value) { return QStringLiteral("%1").arg(value, 2, 16, QLatin1Char('0')); }
  void write(const QString &relative, const QString &text) const {
    QFile file(path(relative));
    if (file.open(QIODevice::WriteOnly))
      file.write(text.toUtf8() + '\n');
  }

  QString m_root;
  int m_devices = 0;
};

// Writes the COM name table: the given lines, then the machine's own serial
// ports from COM100 up, so that they cannot take the numbers a test counts on.
// Returns the COM names of the machine's ports in the order listed.
inline QStringList writeComTable(const QString &lines) {
  QString text = lines;
  QStringList machine;
  int number = 100;
  for (const QSerialPortInfo &info : QSerialPortInfo::availablePorts()) {
    text += QStringLiteral("COM%1=%2\n").arg(number).arg(info.systemLocation());
    machine << qrl::ComNameTable::comName(number++);
  }
  QDir().mkpath(QFileInfo(qrl::ComNameTable::filePath()).path());
  QFile file(qrl::ComNameTable::filePath());
  if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
    file.write(text.toLocal8Bit());
  return machine;
}

// An empty file standing in for a device node.
inline QString touchFile(const QString &path) {
  QFile file(path);
  file.open(QIODevice::WriteOnly);
  return path;
}

inline void writeModemList(const QString &lines) {
  QDir().mkpath(QFileInfo(qrl::ModemList::filePath()).path());
  QFile file(qrl::ModemList::filePath());
  if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
    file.write(lines.toLocal8Bit());
}
