#pragma once

#include <QString>
#include <QStringList>

namespace qrl {

// The lines sent from one session's send line, oldest first, at most
// kMaxLines; a line sent twice in a row is kept once. Browsing steps from the
// newest back and forth as a shell's history does, and gives back the line
// being typed when it steps past the newest. The file beside the session holds
// one line each, UTF-8, LF or CR LF ended; operators type passwords at logger
// prompts, so a file it creates is its owner's alone (a file that exists keeps
// its mode).
class SendHistory {
public:
  static constexpr int kMaxLines = 100;

  const QStringList &lines() const { return m_lines; }
  // An empty line is not kept: Enter alone is no command worth recalling.
  void add(const QString &line);

  // Up: the line before the one shown (first call: the newest), keeping
  // `typed` to come back to. Stays on the oldest.
  QString older(const QString &typed);
  // Down: the next newer line, then what was being typed; not browsing, `typed`.
  QString newer(const QString &typed);
  bool browsing() const { return m_cursor >= 0; }
  void stopBrowsing() { m_cursor = -1; }

  // Reads the file's newest lines, put before lines already held (sent before
  // the session had a file). A missing file is an empty history.
  void load(const QString &path);
  // Writes every line, the old file kept whole until the new one is; false
  // with the system's reason in `error`.
  bool save(const QString &path, QString &error) const;

private:
  void trim();
  QStringList m_lines;
  int m_cursor = -1; // index into m_lines while browsing
  QString m_typed;
};

} // namespace qrl
