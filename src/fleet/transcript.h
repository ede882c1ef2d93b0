#pragma once

#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QString>

namespace qrl {

// Whether a serial number the logger reported may be part of a file name:
// nothing that leads out of the folder and no control characters.
bool safeInFileName(const QByteArray &serial);

// The folder of one run's transcripts. Each logger gets a file of its own, named
// by its serial number (or its session file's name when the serial number is
// missing, unsafe, starts with a dot or is too long a name), even when two
// loggers give the same name.
class TranscriptFolder {
public:
  explicit TranscriptFolder(QString path) : m_path(std::move(path)) {}

  const QString &path() const { return m_path; }
  QString claim(const QByteArray &serial, const QString &sessionFile);
  // A claimed path that was never written, free for the next claim.
  void release(const QString &path) { m_taken.remove(QFileInfo(path).fileName()); }

private:
  QString baseName(const QByteArray &serial, const QString &sessionFile) const;

  QString m_path;
  QSet<QString> m_taken;
};

// Everything one logger sent, raw: kept until its file is named, then written as
// it arrives.
class Transcript {
public:
  void append(QByteArrayView bytes);
  // Writes what came so far to `path` and the rest as it comes; false on a fault.
  bool open(const QString &path);
  bool isOpen() const { return m_file.isOpen(); }
  // False when any write failed; errorString() says why.
  bool close();
  QString errorString() const { return m_error; }

private:
  void fail();

  QByteArray m_held;
  QFile m_file;
  QString m_error;
};

} // namespace qrl
