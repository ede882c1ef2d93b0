#include "fleet/transcript.h"

#include <QDir>
#include <QFileInfo>

#include <utility>

namespace qrl {

bool safeInFileName(const QByteArray &serial) {
  for (const char c : serial)
    if (quint8(c) < 0x20 || c == '/' || c == '\\' || c == 0x7F)
      return false;
  return true;
}

QString TranscriptFolder::claim(const QByteArray &serial, const QString &sessionFile) {
  const QString base = !serial.isEmpty() && safeInFileName(serial)
                           ? QString::fromLatin1(serial)
                           : QFileInfo(sessionFile).completeBaseName();
  QString name = base + QStringLiteral(".txt");
  for (int n = 2; m_taken.contains(name); ++n)
    name = QStringLiteral("%1-%2.txt").arg(base).arg(n);
  m_taken.insert(name);
  return QDir(m_path).filePath(name);
}

void Transcript::append(QByteArrayView bytes) {
  if (!m_file.isOpen()) {
    if (m_error.isEmpty())
      m_held.append(bytes);
    return;
  }
  if (m_file.write(bytes.data(), bytes.size()) != bytes.size())
    fail();
}

bool Transcript::open(const QString &path) {
  m_file.setFileName(path);
  if (!m_file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    m_error = QStringLiteral("%1: %2").arg(path, m_file.errorString());
    m_held.clear();
    return false;
  }
  const QByteArray held = std::exchange(m_held, {});
  append(held);
  return m_error.isEmpty();
}

bool Transcript::close() {
  if (m_file.isOpen() && !m_file.flush())
    fail();
  m_file.close();
  return m_error.isEmpty();
}

void Transcript::fail() {
  if (m_error.isEmpty())
    m_error = QStringLiteral("%1: %2").arg(m_file.fileName(), m_file.errorString());
  m_file.close();
}

} // namespace qrl
