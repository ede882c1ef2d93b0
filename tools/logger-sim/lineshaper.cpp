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
  std::sort(pauses.begin(), pauses.end(),
            [](const Pause &a, const Pause &b) { return a.afterBytes < b.afterBytes; });
  return true;
}

ShapedDirection::ShapedDirection(const LineShape &shape, bool withStalls, QObject *parent)
    : QObject(parent), shape_(shape) {
  if (!withStalls)
    shape_.stalls.clear();
  clock_.start();
  timer_.setTimerType(Qt::PreciseTimer);
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, &ShapedDirection::release);
}

void ShapedDirection::push(const QByteArray &bytes) {
  if (bytes.isEmpty())
    return;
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
    qint64 count =
        byteUs > 0 ? std::max<qint64>(1, (now - lineFreeUs_) / byteUs + 1) : chunk.bytes.size();
    count = std::min<qint64>(count, chunk.bytes.size());
    if (nextStall_ < shape_.stalls.size())
      count = std::min(count, shape_.stalls[nextStall_].afterBytes - sent_);
    if (count <= 0) {
      // The stall begins here.
      lineFreeUs_ = std::max(lineFreeUs_, now) + qint64(shape_.stalls[nextStall_++].ms) * 1000;
      continue;
    }
    out.append(chunk.bytes.constData(), count);
    chunk.bytes.remove(0, count);
    sent_ += count;
    queued_ -= count;
    lineFreeUs_ += count * byteUs;
    if (chunk.bytes.isEmpty())
      chunks_.pop_front();
  }
  if (!out.isEmpty())
    emit delivered(out);
  if (nextUs >= 0) {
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
    if (!holding())
      emit resumed();
  });
  holdIfDue();
}

qint64 ReadHold::room(qint64 wanted) const {
  if (holding())
    return 0;
  if (next_ < holds_.size())
    return std::min(wanted, holds_[next_].afterBytes - read_);
  return wanted;
}

void ReadHold::count(qint64 bytes) {
  read_ += bytes;
  holdIfDue();
}

void ReadHold::holdIfDue() {
  if (holding() || next_ >= holds_.size() || read_ < holds_[next_].afterBytes)
    return;
  timer_.start(holds_[next_++].ms);
}
