#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <deque>
#include <functional>

// How a slow or far-away line behaves, from the logger's side.
struct LineShape {
  int baud = 0;      // bytes move at baud / 10 per second; 0: as fast as they come
  int latencyMs = 0; // every byte arrives this much later, each way
  struct Pause {
    int ms = 0;
    qint64 afterBytes = 0;
  };
  QList<Pause> stalls; // the logger's output goes quiet for ms after afterBytes bytes
  QList<Pause> holds;  // the logger stops reading the link for ms after afterBytes bytes
  bool xoff = false;   // XOFF/XON when the logger's input backs up and drains
  // With xoff: the logger is busy (writing its flash) for ms after every afterBytes
  // bytes it took, so its input backs up and it asks for a pause.
  QList<Pause> busy;

  // Whether bytes need pacing; holds and flow control act on the link, not the pace.
  bool active() const { return baud > 0 || latencyMs > 0 || !stalls.isEmpty(); }
  // Parse "MS@BYTES"; false when it is not that.
  bool addStall(const QString &text) { return addPause(stalls, text); }
  bool addHold(const QString &text) { return addPause(holds, text); }

private:
  static bool addPause(QList<Pause> &pauses, const QString &text);
};

// One direction of a shaped line: bytes go in with push() and come out of
// delivered() no faster than the line's byte rate, no sooner than its latency,
// and not while it stalls. Order is kept.
class ShapedDirection : public QObject {
  Q_OBJECT
public:
  explicit ShapedDirection(const LineShape &shape, bool withStalls, QObject *parent = nullptr);

  void push(const QByteArray &bytes);
  // Bytes taken in but not delivered yet.
  qint64 queued() const { return queued_; }
  // The longest pause allowed now, asked whenever one begins (none: any).
  void setPauseLimit(std::function<int()> limitMs) { pauseLimit_ = std::move(limitMs); }

signals:
  void delivered(const QByteArray &bytes);

private:
  struct Chunk {
    qint64 readyAtUs; // latency passed
    QByteArray bytes;
  };
  void release();
  qint64 nowUs() const { return clock_.nsecsElapsed() / 1000; }

  LineShape shape_;
  QElapsedTimer clock_;
  QTimer timer_;
  std::deque<Chunk> chunks_;
  qint64 queued_ = 0;
  std::function<int()> pauseLimit_;
  qint64 lineFreeUs_ = 0; // when the line can start on the next byte
  qint64 sent_ = 0;
  int nextStall_ = 0;
};

// Both directions of a line between a link (pty, socket) and the logger.
struct ShapedLine {
  ShapedDirection toLogger;
  ShapedDirection fromLogger;
  explicit ShapedLine(const LineShape &shape) : toLogger(shape, false), fromLogger(shape, true) {}
};

// The logger's end of a link stops reading for a while once the program has sent so
// many bytes, as a UART whose receiver stopped: the program's writes back up in the
// system's buffers until it reads again.
class ReadHold : public QObject {
  Q_OBJECT
public:
  explicit ReadHold(const QList<LineShape::Pause> &holds, QObject *parent = nullptr);

  // How many of wanted bytes may be read now: none while held, and never past the
  // mark where the next hold begins.
  qint64 room(qint64 wanted);
  // Bytes read from the link; reaching a mark begins its hold.
  void count(qint64 bytes);
  bool holding() const { return timer_.isActive() || paused_ || pace_.isActive(); }
  // Reads no faster than a UART receives at this rate (0: as fast as bytes come).
  void setRate(double bytesPerSecond);
  // No reading while the program's transmitter obeys our XOFF.
  void setPaused(bool paused);

signals:
  void resumed();

private:
  void holdIfDue();

  void refill();
  void resumeIfFree();

  QList<LineShape::Pause> holds_;
  QTimer timer_;
  bool paused_ = false;
  double rate_ = 0;
  double tokens_ = 0;
  QElapsedTimer clock_;
  QTimer pace_;
  qint64 read_ = 0;
  int next_ = 0;
};
