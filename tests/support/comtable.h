#pragma once

#include "platform/comnames.h"

#include "testfiles.h"

#include <QDir>
#include <QFileInfo>
#include <QMap>
#include <QString>

// Writes the COM port table: each COM number named to its device, replacing
// whatever the table held.
inline bool writeComTable(const QMap<int, QString> &devices) {
  QByteArray text;
  for (auto it = devices.cbegin(); it != devices.cend(); ++it)
    text += "COM" + QByteArray::number(it.key()) + '=' + QFile::encodeName(it.value()) + '\n';
  const QString path = qrl::ComNameTable::filePath();
  QDir().mkpath(QFileInfo(path).path());
  return writeFile(path, text);
}

// A table holding only COM`number`, named to `device`.
inline bool mapComPort(int number, const QString &device) {
  return writeComTable({{number, device}});
}
