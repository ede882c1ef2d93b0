#pragma once

#include "comms/bytesink.h"

#include <QByteArray>
#include <QObject>

#include <functional>

namespace qrl {

class TApdDataPacket;

enum class TriggerKind { Data, Timer };

// The data triggers, timer triggers and data packets of one port: bytes in,
// events out, no device inside. Handles are non-zero 16-bit numbers.
// Events are delivered synchronously while bytes are fed, so a packet handler
// can change the next packet's size before the next byte is matched.
class TriggerSet : public QObject, public ByteSink {
  Q_OBJECT
public:
  static constexpr int kMaxTriggerBytes = 21;

  explicit TriggerSet(QObject *parent = nullptr);
  ~TriggerSet() override;

  // 1..21 bytes, else throws PortError. Fires on every occurrence.
  quint16 AddDataTrigger(const QByteArray &bytes, bool ignoreCase);
  quint16 AddTimerTrigger();
  // Starts (activate) or stops the timer; it fires once, `ticks` ticks later.
  void SetTimerTrigger(quint16 handle, int ticks, bool activate);
  void RemoveTrigger(quint16 handle);

  // Packets register themselves here; the port arms enabled packets while open.
  void addPacket(TApdDataPacket *packet);
  void removePacket(TApdDataPacket *packet);
  void setPortOpen(bool open);
  bool portOpen() const;

  void receive(QByteArrayView bytes) override;
  // Only while no data trigger, and no packet but passive ones, waits for bytes.
  bool mayReceiveLate() const override;
  // The same, and before each event's handlers run, `reached(n)` says that the
  // first n bytes of `bytes` are matched: a port hands exactly those to its
  // other consumers first, so a handler's change applies from its own byte on.
  void receive(QByteArrayView bytes, const std::function<void(qsizetype)> &reached);

signals:
  void triggered(qrl::TriggerKind kind, quint16 handle);

private:
  friend class TApdDataPacket;
  // A packet's Enabled changed: arm, disarm or drop what it collected.
  void packetChanged(TApdDataPacket *packet);

  struct Impl;
  Impl *d;
};

} // namespace qrl
