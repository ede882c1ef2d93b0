#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

#include <cstdio>

namespace qrl {

class FleetRunner;

// What a person watching a run sees. On a terminal: the finished loggers'
// lines scroll, below them one live line per running logger (name, phase,
// percent, bytes/s) and a total, redrawn a few times a second. Elsewhere (a
// log file, a pipe): one plain line per event.
class FleetProgress : public QObject {
  Q_OBJECT
public:
  FleetProgress(FleetRunner *runner, std::FILE *out, bool live, QObject *parent = nullptr);

  // The closing summary line.
  void summary();

  // Peer and file text as plain printable text: no terminal control codes.
  static QString printable(const QString &text);

private:
  void event(int index, const QString &text);
  void finished(int index);
  void redraw();
  void clearLive();
  void write(const QString &text);
  QString name(int index) const;
  QString liveLine(int index) const;
  QString totalLine() const;

  FleetRunner *m_runner;
  std::FILE *m_out;
  bool m_live;
  QTimer m_redraw;
  int m_liveLines = 0;
};

} // namespace qrl
