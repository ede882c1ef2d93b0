#include "console/sendhistory.h"

#include "platform/savefile.h"

#include <QFile>

#include <algorithm>
#include <utility>

namespace qrl {

namespace {
// The file is read back from its end until it holds the kept lines, so a file
// grown by hand or by another program costs no more than this.
constexpr qint64 kTailBlockBytes = 16 * 1024;
constexpr qint64 kMaxTailBytes = 1024 * 1024;

QByteArray newestLines(QFile &file) {
  QByteArray tail;
  qint64 start = file.size();
  qsizetype lineEnds = 0;
  while (start > 0 && lineEnds <= SendHistory::kMaxLines && tail.size() < kMaxTailBytes) {
    const qint64 block = std::min(start, kTailBlockBytes);
    start -= block;
    if (!file.seek(start))
      return {};
    const QByteArray bytes = file.read(block);
    lineEnds += bytes.count('\n');
    tail.prepend(bytes);
  }
  // The first line read may be the end of one that was not.
  if (start > 0)
    tail.remove(0, tail.indexOf('\n') + 1);
  return tail;
}

// Each kept line is one line of the file.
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
  // CR LF as LF (a file edited elsewhere); the empty piece between them goes
  // as an empty line does.
  const QByteArray text = newestLines(file).replace('\r', '\n');
  for (const QByteArray &line : text.split('\n'))
    if (!line.isEmpty())
      loaded << QString::fromUtf8(line);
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
  // The owner's alone, as the time-stamped log: typed lines hold passwords.
  const QString reason = writeWholeFile(path, text, NewFileAccess::OwnerOnly);
  if (reason.isEmpty())
    return true;
  error = QStringLiteral("Cannot write the history %1: %2").arg(path, reason);
  return false;
}

} // namespace qrl
