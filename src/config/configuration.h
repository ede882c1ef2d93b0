#pragma once

#include <QByteArray>
#include <QList>

namespace qrl {

// A value as one line of a line-per-key file: CR, LF and NUL (a pasted line
// break, a stray terminator) are dropped, so no value can start a second key
// or end a command sent to a peer early.
QByteArray singleLine(QByteArrayView value);

// A session's ordered KEY=VALUE lines. Keys compare ignoring letter case, the
// first matching line wins, an empty value deletes, and lines the program does
// not know (or that have no "=") are kept as they are. Text is held as raw
// 8-bit bytes so that any byte of a file survives a load and save unchanged.
class Configuration {
public:
  QByteArray value(const QByteArray &key) const;
  // Decimal number with a default for a missing or non-numeric value.
  int intValue(const QByteArray &key, int fallback) const;
  // Replaces the first matching line in place, or appends; empty deletes it.
  // The value is stored as singleLine() makes it.
  void setValue(const QByteArray &key, const QByteArray &value);

  const QList<QByteArray> &lines() const { return m_lines; }
  bool isEmpty() const { return m_lines.isEmpty(); }
  void clear() { m_lines.clear(); }

  // The whole list as one text (lines ended by CR LF), as it is written to a file.
  QByteArray text() const;
  // Splits on CR LF, lone LF or lone CR; a NUL byte ends the text.
  void setText(const QByteArray &text);

  // Returns false on any read error, leaving the list empty.
  bool loadFromFile(const QString &path);
  // Replaces the file atomically, so a failed write never leaves a truncated
  // file behind; in a folder that takes no new files it writes the file in
  // place. Throws FileError("Cannot create file <path>.") on failure.
  void saveToFile(const QString &path) const;

private:
  int indexOf(const QByteArray &key) const;
  QList<QByteArray> m_lines;
};

} // namespace qrl
