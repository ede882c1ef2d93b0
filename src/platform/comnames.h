#pragma once

#include <QList>
#include <QPair>
#include <QString>

namespace qrl {

// The stable COMn numbers of serial devices: $XDG_CONFIG_HOME/qrl-terminal/comports,
// lines "COMn=DEVICE". Windows-style numbers survive a USB adapter being
// plugged in elsewhere because DEVICE is a /dev/serial/by-id link where one exists.
class ComNameTable {
public:
  // Reads the table from the per-user config folder (an empty table if none).
  ComNameTable();

  static QString filePath();

  // "COM3" (any case, surrounding blanks ignored) -> 3; 0 when not a COM name.
  static int comNumber(const QString &name);
  static QString comName(int number) { return QStringLiteral("COM%1").arg(number); }

  // Device path of COMn, empty when the table has no line for it.
  QString device(int number) const;
  // COM number of a device path (also matched after resolving links); 0 if none.
  int number(const QString &devicePath) const;

  // The device's COM number, giving a device without a line the lowest free
  // number and appending its line to the file. Returns 0 if the file cannot be
  // written (the number is then still valid for this table object).
  int assign(const QString &devicePath);

  // Every line, in number order.
  QList<QPair<int, QString>> entries() const;

private:
  QList<QPair<int, QString>> m_entries; // file order, first line of a number wins
};

// The /dev/serial/by-id link of a device where it has one, else the path as
// given: a USB adapter then keeps its number wherever it is plugged in.
QString stableDevicePath(const QString &device);

// The user's modem list: $XDG_CONFIG_HOME/qrl-terminal/modems, lines "NAME=COMn"
// for modems behind a plain serial adapter.
class ModemList {
public:
  ModemList();
  static QString filePath();

  QList<QPair<QString, QString>> entries() const { return m_entries; }

private:
  QList<QPair<QString, QString>> m_entries;
};

} // namespace qrl
