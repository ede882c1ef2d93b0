/*
 * Holds a session's settings as raw lines and finds keys by scanning them, so the order and the
 * lines with no known key last through a load and save. Loading reads the whole file and passes it
 * to setText, which cuts it into lines; saving joins them again in text. Lookups and edits share
 * indexOf and so agree on which of several equal keys counts.
 */
#include "config/configuration.h"

#include "platform/savefile.h"

#include <QFile>

namespace qrl {

QByteArray singleLine(QByteArrayView value) {
  QByteArray line;
  line.reserve(value.size());
  for (char c : value)
    if (c != '\r' && c != '\n' && c != '\0')
      line.append(c);
  return line;
}

// The key is what stands before the first "=", untrimmed, so "A =1" is not found as "A".
int Configuration::indexOf(const QByteArray &key) const {
  for (int i = 0; i < m_lines.size(); ++i) {
    const QByteArray &line = m_lines[i];
    int eq = line.indexOf('=');
    if (eq >= 0 && line.left(eq).compare(key, Qt::CaseInsensitive) == 0)
      return i;
  }
  return -1;
}

QByteArray Configuration::value(const QByteArray &key) const {
  int i = indexOf(key);
  if (i < 0)
    return {};
  const QByteArray &line = m_lines[i];
  return line.mid(line.indexOf('=') + 1);
}

int Configuration::intValue(const QByteArray &key, int fallback) const {
  bool ok = false;
  int number = value(key).toInt(&ok, 10);
  return ok ? number : fallback;
}

void Configuration::setValue(const QByteArray &key, const QByteArray &typed) {
  const QByteArray value = singleLine(typed);
  int i = indexOf(key);
  // Tested after singleLine, so a value of nothing but line breaks deletes too. Only the first
  // match goes; a later duplicate is then the one found.
  if (value.isEmpty()) {
    if (i >= 0)
      m_lines.removeAt(i);
    return;
  }
  QByteArray line = key + '=' + value;
  if (i >= 0)
    m_lines[i] = line;
  else
    m_lines.append(line);
}

QByteArray Configuration::text() const {
  QByteArray out;
  for (const QByteArray &line : m_lines)
    out += line + "\r\n";
  return out;
}

void Configuration::setText(const QByteArray &text) {
  m_lines.clear();
  int end = text.indexOf('\0');
  if (end < 0)
    end = text.size();
  int start = 0;
  while (start < end) {
    int i = start;
    while (i < end && text[i] != '\r' && text[i] != '\n')
      ++i;
    m_lines.append(text.mid(start, i - start));
    // CR LF is one line end: "A", CR LF, CR LF, "B" gives "A", an empty line and "B".
    if (i < end && text[i] == '\r' && i + 1 < end && text[i + 1] == '\n')
      ++i;
    start = i + 1;
  }
}

bool Configuration::loadFromFile(const QString &path) {
  m_lines.clear();
  QFile file(path);
  // Unbuffered: a session file is read whole, and a fleet run reads thousands.
  if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
    return false;
  QByteArray data = file.readAll();
  if (file.error() != QFileDevice::NoError)
    return false;
  setText(data);
  return true;
}

void Configuration::saveToFile(const QString &path) const { saveWholeFile(path, text()); }

} // namespace qrl
