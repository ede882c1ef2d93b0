/*
 * Builds the modem list from two sources, sysfs and the user's stored list, and converts modem
 * names to and from session bytes. discoverModems() walks the tty class folder, keeps the ttys
 * whose USB interface declares AT commands, numbers them through ComNameTable, then appends the
 * stored entries. modemPort() runs that discovery anew on each call. The sysfs root is shared
 * state, so it must be set before the discovery that is to use it.
 */
#include "platform/modems.h"

#include "platform/comnames.h"

#include <QCollator>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <algorithm>

namespace qrl {
namespace {

QString g_sysfsRoot;

// A name longer than this is cut, as the telephony service cut its names.
constexpr qsizetype kMaxNameChars = 255;

// USB interface class triple of a communications interface speaking AT
// commands (CDC-ACM, V.250); other CDC-ACM devices are plain serial adapters.
constexpr int kCdcClass = 0x02;
constexpr int kAcmSubclass = 0x02;
constexpr int kAtProtocol = 0x01;

// An unreadable attribute and an empty one both give an empty text. Trimming removes the newline
// sysfs puts after a value.
QString attribute(const QString &dir, const char *name) {
  QFile file(dir + QLatin1Char('/') + QLatin1String(name));
  if (!file.open(QIODevice::ReadOnly))
    return {};
  return QString::fromUtf8(file.read(4096)).trimmed();
}

// -1 stands for missing or not hexadecimal and matches none of the class constants, so a tty
// without these files is no modem.
int hexAttribute(const QString &dir, const char *name) {
  bool ok = false;
  const int value = attribute(dir, name).toInt(&ok, 16);
  return ok ? value : -1;
}

bool isAtModemInterface(const QString &interfaceDir) {
  return hexAttribute(interfaceDir, "bInterfaceClass") == kCdcClass &&
         hexAttribute(interfaceDir, "bInterfaceSubClass") == kAcmSubclass &&
         hexAttribute(interfaceDir, "bInterfaceProtocol") == kAtProtocol;
}

// The vendor and model strings the device reports, as the system shows them.
QString modemName(const QString &usbDeviceDir) {
  QStringList parts = {attribute(usbDeviceDir, "manufacturer"), attribute(usbDeviceDir, "product")};
  // A null and an empty QString compare equal, so either missing part goes and leaves no stray
  // blank in the joined name.
  parts.removeAll(QString());
  QString name = parts.join(QLatin1Char(' '));
  if (name.isEmpty())
    name = QStringLiteral("USB modem %1:%2")
               .arg(attribute(usbDeviceDir, "idVendor"), attribute(usbDeviceDir, "idProduct"));
  return name.left(kMaxNameChars);
}

QList<TModemDevice> usbModems() {
  const QDir ttyClass(sysfsRoot() + QStringLiteral("/class/tty"));
  QStringList ttys = ttyClass.entryList(QDir::Dirs | QDir::System | QDir::NoDotAndDotDot);
  // ttyACM2 before ttyACM10, as a person would count them.
  QCollator numeric;
  numeric.setNumericMode(true);
  std::sort(ttys.begin(), ttys.end(), numeric);

  QList<TModemDevice> modems;
  ComNameTable table;
  for (const QString &tty : ttys) {
    // The canonical path is empty when the tty has no device link, as with virtual terminals.
    const QString interfaceDir =
        QFileInfo(ttyClass.filePath(tty) + QStringLiteral("/device")).canonicalFilePath();
    if (interfaceDir.isEmpty() || !isAtModemInterface(interfaceDir))
      continue;
    const QString device = stableDevicePath(QStringLiteral("/dev/") + tty);
    int number = table.assign(device);
    if (number == 0) // the table file is read-only; the number holds for this listing
      number = table.number(device);
    // The interface folder lies inside the device's folder, which holds the name attributes:
    // ".../1-2/1-2:1.0" gives ".../1-2".
    modems.append({modemName(QFileInfo(interfaceDir).path()), ComNameTable::comName(number)});
  }
  return modems;
}

} // namespace

void setSysfsRoot(const QString &root) { g_sysfsRoot = root; }

QString sysfsRoot() { return g_sysfsRoot.isEmpty() ? QStringLiteral("/sys") : g_sysfsRoot; }

QList<TModemDevice> discoverModems() {
  QList<TModemDevice> modems = usbModems();
  for (const auto &[name, port] : ModemList().entries())
    modems.append({name.left(kMaxNameChars), port});
  return modems;
}

QString decodeModemName(const QByteArray &bytes) {
  const bool ascii = std::all_of(bytes.begin(), bytes.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    // Stateless makes a sequence cut off at the end an error instead of a remainder kept for a
    // next call.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString name = utf8.decode(bytes);
    if (!utf8.hasError())
      return name;
  }
  return QString::fromLatin1(bytes);
}

QByteArray encodeModemName(const QString &name) {
  const bool latin1 =
      std::all_of(name.begin(), name.end(), [](QChar c) { return c.unicode() <= 0xFF; });
  if (latin1) {
    const QByteArray bytes = name.toLatin1();
    // "é" is the lone byte E9, no valid UTF-8, and stays Latin-1. "Ã©" would be C3 A9, which reads
    // back as "é", so it goes on to UTF-8.
    if (decodeModemName(bytes) == name)
      return bytes;
  }
  return name.toUtf8();
}

// USB modems come first in the list, so one of them wins over a stored entry with the same name.
// The names compared are already cut to kMaxNameChars.
QString modemPort(const QString &name) {
  for (const TModemDevice &modem : discoverModems())
    if (modem.Name == name)
      return modem.PortName;
  return {};
}

} // namespace qrl
