#pragma once

#include "terminal/linesplitter.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QFile>
#include <QString>

#include <chrono>
#include <functional>

namespace qrl {

// The session's time-stamped log: a text file of the lines received, each
// after the local time its first byte came, and of the lines the user sent,
// marked "> ". Text is decoded as the screen shows it (code page 437, written
// as UTF-8); control bytes other than CR and LF appear as <XX>. The file is
// only ever appended to; one it creates is its owner's alone.
class SessionLog {
public:
  // A line still open after this long without more is written as it stands;
  // what comes after it starts a new line.
  static constexpr std::chrono::milliseconds kLinePause{1000};
  // A received line that never ends (binary, a stream without line ends) is
  // written once it has LineSplitter::kMaxLineBytes bytes, where the plot cuts
  // it too, or has been open for kLinePause, whichever comes first; the rest
  // starts a new line. Memory stays bounded and a crash loses at most a second.
  // A typed line is cut at that length too.
  // Text kept while the file cannot be written (a full disk), in case room comes back.
  static constexpr qsizetype kMaxUnwrittenBytes = 4 * 1024 * 1024;

  ~SessionLog();

  bool isOn() const { return m_on; }
  QString fileName() const { return m_fileName; }
  // While on, the log goes on in the new file.
  void setFileName(const QString &fileName);
  // Opens the file for appending; a failure is reported and leaves it off.
  void start();
  // Writes any open line, flushes and closes.
  void stop();

  void received(QByteArrayView bytes, const QDateTime &now);
  void sent(QByteArrayView bytes, const QDateTime &now);
  bool hasOpenLine() const { return m_received.open || m_sent.open; }
  // The pause: an open received line is written as it stands. A typed line
  // waits for its own line end (or the stop): a pause while typing is no end.
  void endOpenLines();
  // Hands the finished lines to the file. A failed write keeps them for the
  // next try and is reported once.
  void flush();
  qsizetype unwrittenBytes() const { return m_unwritten.size(); }

  void setErrorHandler(std::function<void(const QString &)> handler) {
    m_onError = std::move(handler);
  }

private:
  struct Direction {
    LineSplitter lines;
    QByteArray text;
    QDateTime started;
    bool open = false;
  };
  void take(Direction &direction, QByteArrayView bytes, const QDateTime &now);
  void endLine(Direction &direction);
  const QByteArray &stamp(const QDateTime &time);
  bool openFile();
  void report(const QString &message);

  QString m_fileName;
  QFile m_file;
  bool m_on = false;
  bool m_failing = false;
  Direction m_received;
  Direction m_sent;
  QByteArray m_unwritten;
  qint64 m_stampMs = -1;
  QByteArray m_stamp;
  std::function<void(const QString &)> m_onError;
};

} // namespace qrl
