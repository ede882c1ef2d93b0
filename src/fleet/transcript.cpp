/*
 * Gives each logger of a run its own file name and writes the logger's raw bytes there. Bytes that
 * come before open() wait in memory, and open() writes them ahead of later ones, so the file keeps
 * the order of arrival. Once an error text is set it stays, close() returns false, and bytes that
 * come while no file is open are dropped instead of held.
 */
#include "fleet/transcript.h"

#include <QDir>
#include <QFileInfo>

#include <utility>

#include <unistd.h>

namespace qrl {
namespace {

const QString kSuffix = QStringLiteral(".txt");

// pathconf() gives -1 when it fails or the folder has no limit; 255 then stands in.
long longestName(const QString &folder) {
  const long longest = pathconf(QFile::encodeName(folder).constData(), _PC_NAME_MAX);
  return longest > 0 ? longest : 255;
}

} // namespace

bool safeInFileName(const QByteArray &serial) {
  for (const char c : serial) {
    const quint8 byte = quint8(c);
    // Read as Latin-1, 0x80-0x9F are the C1 controls; UTF-8 spells those
    // with a byte of the same range, so the bytes catch both.
    if (byte < 0x20 || byte == 0x7F || (byte >= 0x80 && byte <= 0x9F) || c == '/' || c == '\\')
      return false;
  }
  return true;
}

// A hidden file or one the file system refuses would lose the logger's record.
QString TranscriptFolder::baseName(const QByteArray &serial, const QString &sessionFile) const {
  const QString name = QString::fromLatin1(serial);
  // The limit counts encoded bytes, suffix included: with 255, a serial number of 251 ASCII
  // characters still fits.
  if (serial.isEmpty() || serial.startsWith('.') || !safeInFileName(serial) ||
      QFile::encodeName(name + kSuffix).size() > longestName(m_path))
    return QFileInfo(sessionFile).completeBaseName();
  return name;
}

QString TranscriptFolder::claim(const QByteArray &serial, const QString &sessionFile) {
  const QString base = baseName(serial, sessionFile);
  QString name = base + kSuffix;
  // The first logger named 1234 gets 1234.txt, the second 1234-2.txt, the third 1234-3.txt.
  for (int n = 2; m_taken.contains(name); ++n)
    name = QStringLiteral("%1-%2").arg(base).arg(n) + kSuffix;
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
  // QFile buffers writes, so a full disk may show only at this flush; close() itself would not
  // report it.
  if (m_file.isOpen() && !m_file.flush())
    fail();
  m_file.close();
  return m_error.isEmpty();
}

void Transcript::fail() {
  // The error text is taken before close(), which resets it.
  if (m_error.isEmpty())
    m_error = QStringLiteral("%1: %2").arg(m_file.fileName(), m_file.errorString());
  m_file.close();
}

} // namespace qrl
