/*
 * Maps serial device paths to stable COM numbers and loads the modem list, both from KEY=VALUE
 * files in the user's config folder. Each file is parsed once, on construction; lookups then use
 * memory, and a newly assigned number goes to memory first, then to the file.
 */
#include "platform/comnames.h"

#include "platform/paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

namespace qrl {
namespace {

// KEY=VALUE lines; blank lines and lines starting with '#' are skipped so a
// hand-edited file may carry notes.
QList<QPair<QString, QString>> readPairs(const QString &path) {
  QList<QPair<QString, QString>> pairs;
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    return pairs;
  while (!file.atEnd()) {
    const QString line = QString::fromLocal8Bit(file.readLine()).trimmed();
    if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
      continue;
    const qsizetype eq = line.indexOf(QLatin1Char('='));
    if (eq <= 0)
      continue;
    pairs.append({line.left(eq).trimmed(), line.mid(eq + 1).trimmed()});
  }
  return pairs;
}

QString canonical(const QString &path) {
  // A path that does not exist resolves to an empty string; falling back to the path itself keeps
  // two missing devices from comparing equal.
  const QString resolved = QFileInfo(path).canonicalFilePath();
  return resolved.isEmpty() ? path : resolved;
}

} // namespace

ComNameTable::ComNameTable() {
  for (const auto &[key, value] : readPairs(filePath())) {
    const int n = comNumber(key);
    // m_entries already holds the earlier lines, so a non-empty device(n) means a duplicate: the
    // first COM3 line stays.
    if (n <= 0 || value.isEmpty() || !device(n).isEmpty())
      continue;
    m_entries.append({n, value});
  }
}

QString ComNameTable::filePath() { return userConfigDir() + QStringLiteral("/comports"); }

int ComNameTable::comNumber(const QString &name) {
  // Four digits at most, so toInt() cannot overflow; COM0 yields 0, the same as no match.
  static const QRegularExpression re(QStringLiteral("^COM([0-9]{1,4})$"),
                                     QRegularExpression::CaseInsensitiveOption);
  const auto match = re.match(name.trimmed());
  if (!match.hasMatch())
    return 0;
  return match.captured(1).toInt();
}

QString ComNameTable::device(int number) const {
  for (const auto &[n, dev] : m_entries)
    if (n == number)
      return dev;
  return {};
}

int ComNameTable::number(const QString &devicePath) const {
  for (const auto &[n, dev] : m_entries)
    if (dev == devicePath)
      return n;
  // A by-id link and the /dev/tty path it points at name the same device.
  const QString target = canonical(devicePath);
  for (const auto &[n, dev] : m_entries)
    if (QFileInfo::exists(dev) && canonical(dev) == target)
      return n;
  return 0;
}

int ComNameTable::assign(const QString &devicePath) {
  if (const int existing = number(devicePath))
    return existing;
  int free = 1;
  // With COM1, COM2 and COM4 taken, this stops at 3.
  while (!device(free).isEmpty())
    ++free;
  m_entries.append({free, devicePath});

  // Append rather than rewrite, so hand-written lines and notes stay as they are.
  QFile file(filePath());
  if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
    return 0;
  if (file.size() > 0) {
    // Without this, a last line lacking its newline would run into the new one, as in
    // COM1=/dev/ttyS0COM2=/dev/ttyS1.
    QFile reader(filePath());
    if (reader.open(QIODevice::ReadOnly) && reader.seek(reader.size() - 1) &&
        reader.read(1) != "\n")
      file.write("\n");
  }
  file.write(QStringLiteral("%1=%2\n").arg(comName(free), devicePath).toLocal8Bit());
  // write() may only fill the buffer; flush() tells whether the bytes could be written out.
  return file.flush() ? free : 0;
}

QList<QPair<int, QString>> ComNameTable::entries() const {
  auto sorted = m_entries;
  std::sort(sorted.begin(), sorted.end(),
            [](const auto &a, const auto &b) { return a.first < b.first; });
  return sorted;
}

QString stableDevicePath(const QString &device) {
  const QString target = canonical(device);
  const QDir byId(QStringLiteral("/dev/serial/by-id"));
  // QDir::System is needed because the links lead to device nodes, which QDir::Files alone leaves
  // out.
  for (const QFileInfo &link : byId.entryInfoList(QDir::System | QDir::Files))
    if (link.canonicalFilePath() == target)
      return link.absoluteFilePath();
  return device;
}

ModemList::ModemList() {
  // A value that is not a COM name drops the line; com3 is kept as COM3.
  for (const auto &pair : readPairs(filePath()))
    if (!pair.first.isEmpty() && ComNameTable::comNumber(pair.second) > 0)
      m_entries.append({pair.first, pair.second.toUpper()});
}

QString ModemList::filePath() { return userConfigDir() + QStringLiteral("/modems"); }

} // namespace qrl
