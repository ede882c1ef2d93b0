#pragma once

#include "comms/triggers.h"

#include <QByteArray>
#include <QPointer>

namespace qrl {

class TApdWinsockPort;

// The logger's one-line answers to a maintenance request.
inline const QByteArray kAckReply = QByteArrayLiteral("\x01\x06\x04");
inline const QByteArray kNakReply = QByteArrayLiteral("\x01\x15\x04");

// The ACK, NAK and timer triggers one maintenance exchange keeps armed on a
// port while it waits for the logger. A handle is 0 while its trigger is not
// armed. Removing is always safe: what is not armed is skipped.
class ProtocolTriggers {
public:
  enum class Fired { None, Ack, Nak, Timer };

  explicit ProtocolTriggers(TApdWinsockPort *port);
  // On a bare trigger set: an engine fed from plain buffers.
  explicit ProtocolTriggers(TriggerSet &triggers);
  ~ProtocolTriggers();
  ProtocolTriggers(const ProtocolTriggers &) = delete;
  ProtocolTriggers &operator=(const ProtocolTriggers &) = delete;

  void armAck();
  void armNak();
  // A one-shot timer trigger, `ticks` ticks from now.
  void startTimer(int ticks);
  void removeAck();
  void removeTimer();
  void removeAll();

  // Which of ours a trigger event is; None when it belongs to someone else.
  Fired classify(TriggerKind kind, quint16 handle) const;
  bool anyArmed() const { return AckTrigger || NakTrigger || TimerTrigger; }

  quint16 AckTrigger = 0;
  quint16 NakTrigger = 0;
  quint16 TimerTrigger = 0;

private:
  void remove(quint16 &handle);

  QPointer<TriggerSet> m_triggers;
};

} // namespace qrl
