#include "console/sendhistory.h"

#include <QFile>

#include <utility>

namespace qrl {

namespace {
// A line edit cannot hold a line break, but a hand-edited file could.
QString oneLine(QString line) {
  line.replace(QLatin1Char('\r'), QLatin1Char(' '));
  line.replace(QLatin1Char('\n'), QLatin1Char(' '));
  return line;
}
} // namespace

void SendHistory::add(const QString &line) {
  m_cursor = -1;
  const QString clean = oneLine(line);
  if (clean.isEmpty() || (!m_lines.isEmpty() && m_lines.last() == clean))
    return;
  m_lines.append(clean);
  trim();
}

void SendHistory::trim() {
  if (m_lines.size() > kMaxLines)
    m_lines.remove(0, m_lines.size() - kMaxLines);
}

QString SendHistory::older(const QString &typed) {
  if (m_lines.isEmpty())
    return typed;
  if (m_cursor < 0) {
    m_typed = typed;
    m_cursor = int(m_lines.size());
  }
  m_cursor = std::max(0, m_cursor - 1);
  return m_lines[m_cursor];
}

QString SendHistory::newer(const QString &typed) {
  if (m_cursor < 0)
    return typed;
  if (++m_cursor >= m_lines.size()) {
    m_cursor = -1;
    return m_typed;
  }
  return m_lines[m_cursor];
}

void SendHistory::load(const QString &path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    return;
  QStringList loaded;
  for (const QByteArray &line : file.readAll().split('\n'))
    if (!line.isEmpty())
      loaded << oneLine(QString::fromUtf8(line));
  const QStringList held = std::exchange(m_lines, loaded);
  for (const QString &line : held)
    add(line);
  trim();
  m_cursor = -1;
}

bool SendHistory::save(const QString &path, QString &error) const {
  QByteArray text;
  for (const QString &line : m_lines)
    text += line.toUtf8() + '\n';
  QFile file(path);
  // The owner's alone, as the time-stamped log: typed lines hold passwords.
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate,
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner) ||
      file.write(text) != text.size() || !file.flush()) {
    error = QStringLiteral("Cannot write the history %1: %2").arg(path, file.errorString());
    return false;
  }
  return true;
}

} // namespace qrl
