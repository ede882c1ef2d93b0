/*
 * Spreads bytes out in time so that a fast link behaves like a serial line. ShapedDirection queues
 * what it is given, stamps it with the end of its latency, and lets a single-shot timer release as
 * many bytes as the elapsed time allows. ReadHold keeps no bytes: the reader asks room(), reads
 * that much, reports it with count(), and after an answer of 0 waits for resumed(). Both step
 * forward through pauses listed by byte offset.
 */
#include "lineshaper.h"

#include <algorithm>

namespace {
// Fine enough that 9600 baud leaves in steps of about 2 bytes.
constexpr int kStepMs = 2;
constexpr int kBitsPerByte = 10; // start, 8 data, stop
} // namespace

bool LineShape::addPause(QList<Pause> &pauses, const QString &text) {
  const QStringList parts = text.split(QLatin1Char('@'));
  if (parts.size() != 2)
    return false;
  bool okMs = false, okBytes = false;
  Pause pause{parts[0].toInt(&okMs), parts[1].toLongLong(&okBytes)};
  if (!okMs || !okBytes || pause.ms < 0 || pause.afterBytes < 0)
    return false;
  pauses.append(pause);
  // Both consumers look only at the next pause, so the list must be in byte order whatever order
  // the options came in.
  std::sort(pauses.begin(), pauses.end(),
            [](const Pause &a, const Pause &b) { return a.afterBytes < b.afterBytes; });
  return true;
}

ShapedDirection::ShapedDirection(const LineShape &shape, bool withStalls, QObject *parent)
    : QObject(parent), shape_(shape) {
  // Toward the logger, its busy spells are the pauses.
  if (!withStalls)
    shape_.stalls = shape.xoff ? shape.busy : QList<LineShape::Pause>{};
  clock_.start();
  timer_.setTimerType(Qt::PreciseTimer);
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, &ShapedDirection::release);
}

void ShapedDirection::push(const QByteArray &bytes) {
  if (bytes.isEmpty())
    return;
  // Without shaping the bytes are delivered inside this call and queued() stays 0. Busy spells
  // copied into stalls by the constructor count as shaping.
  if (!shape_.active()) {
    emit delivered(bytes);
    return;
  }
  chunks_.push_back({nowUs() + qint64(shape_.latencyMs) * 1000, bytes});
  queued_ += bytes.size();
  if (!timer_.isActive())
    release();
}

// Hands over every byte whose time has come, then sleeps until the next one's.
void ShapedDirection::release() {
  const qint64 now = nowUs();
  // At 9600 baud a byte takes 10 * 1000000 / 9600 = 1041 microseconds; 0 means no pacing.
  const qint64 byteUs = shape_.baud > 0 ? kBitsPerByte * 1000000LL / shape_.baud : 0;
  QByteArray out;
  qint64 nextUs = -1;
  while (!chunks_.empty()) {
    Chunk &chunk = chunks_.front();
    const qint64 startUs = std::max(chunk.readyAtUs, lineFreeUs_);
    if (startUs > now) {
      nextUs = startUs;
      break;
    }
    // A line idle for a while does not bank its time for a later burst.
    if (lineFreeUs_ < chunk.readyAtUs)
      lineFreeUs_ = chunk.readyAtUs;
    // The + 1 is the byte that starts right now: 2100 microseconds after the line came free, at
    // 1041 each, 2100 / 1041 + 1 = 3 bytes go.
    qint64 count =
        byteUs > 0 ? std::max<qint64>(1, (now - lineFreeUs_) / byteUs + 1) : chunk.bytes.size();
    count = std::min<qint64>(count, chunk.bytes.size());
    // The run is cut at the next stall's mark, so a count of 0 means the mark is reached.
    if (nextStall_ < shape_.stalls.size())
      count = std::min(count, shape_.stalls[nextStall_].afterBytes - sent_);
    if (count <= 0) {
      // The stall begins here.
      int ms = shape_.stalls[nextStall_++].ms;
      if (pauseLimit_)
        ms = std::min(ms, pauseLimit_());
      lineFreeUs_ = std::max(lineFreeUs_, now) + qint64(ms) * 1000;
      continue;
    }
    out.append(chunk.bytes.constData(), count);
    chunk.bytes.remove(0, count);
    sent_ += count;
    // Lowered before delivered() is emitted, because its receivers ask queued() to learn whether
    // the line has drained.
    queued_ -= count;
    lineFreeUs_ += count * byteUs;
    if (chunk.bytes.isEmpty())
      chunks_.pop_front();
  }
  if (!out.isEmpty())
    emit delivered(out);
  if (nextUs >= 0) {
    // Rounded up so the timer does not wake before the byte is due: 1041 microseconds become 2 ms.
    // A wait cut to 60 seconds just makes release() look again.
    const qint64 waitMs = (nextUs - nowUs() + 999) / 1000;
    timer_.start(int(std::clamp<qint64>(waitMs, byteUs > 0 ? kStepMs : 0, 60000)));
  }
}

ReadHold::ReadHold(const QList<LineShape::Pause> &holds, QObject *parent)
    : QObject(parent), holds_(holds) {
  timer_.setTimerType(Qt::PreciseTimer);
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, [this] {
    holdIfDue(); // holds at the same mark follow one another
    resumeIfFree();
  });
  pace_.setTimerType(Qt::PreciseTimer);
  pace_.setSingleShot(true);
  connect(&pace_, &QTimer::timeout, this, &ReadHold::resumeIfFree);
  // A hold at byte 0 must begin before anything is read.
  holdIfDue();
}

void ReadHold::setRate(double bytesPerSecond) {
  rate_ = bytesPerSecond;
  clock_.start();
}

void ReadHold::setPaused(bool paused) {
  paused_ = paused;
  resumeIfFree();
}

void ReadHold::resumeIfFree() {
  if (!holding())
    emit resumed();
}

// A UART's receive FIFO: a few bytes may come at once, no more.
void ReadHold::refill() {
  constexpr double kFifoBytes = 16;
  // Tokens are bytes that may be read now: at 960 bytes per second, 10 ms add 9.6, and a long idle
  // time still leaves at most 16.
  tokens_ = std::min(kFifoBytes, tokens_ + clock_.nsecsElapsed() / 1e9 * rate_);
  clock_.restart();
}

qint64 ReadHold::room(qint64 wanted) {
  if (holding())
    return 0;
  if (next_ < holds_.size())
    wanted = std::min(wanted, holds_[next_].afterBytes - read_);
  if (rate_ > 0) {
    refill();
    // Only whole tokens count. With 0.4 left at 960 per second, pace_ waits 1 ms for the missing
    // 0.6.
    wanted = std::min(wanted, qint64(tokens_));
    if (wanted == 0)
      pace_.start(std::max(1, int((1 - tokens_) / rate_ * 1000) + 1));
  }
  return wanted;
}

void ReadHold::count(qint64 bytes) {
  read_ += bytes;
  holdIfDue();
  if (rate_ <= 0)
    return;
  tokens_ -= double(bytes);
  if (tokens_ < 1 && !pace_.isActive())
    pace_.start(std::max(1, int((1 - tokens_) / rate_ * 1000) + 1));
}

void ReadHold::holdIfDue() {
  if (holding() || next_ >= holds_.size() || read_ < holds_[next_].afterBytes)
    return;
  timer_.start(holds_[next_++].ms);
}
