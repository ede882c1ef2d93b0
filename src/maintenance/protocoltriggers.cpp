#include "maintenance/protocoltriggers.h"

#include "comms/port.h"

namespace qrl {

ProtocolTriggers::ProtocolTriggers(TApdWinsockPort *port)
    : m_triggers(port ? &port->triggers() : nullptr) {}

ProtocolTriggers::ProtocolTriggers(TriggerSet &triggers) : m_triggers(&triggers) {}

ProtocolTriggers::~ProtocolTriggers() { removeAll(); }

void ProtocolTriggers::armAck() {
  remove(AckTrigger);
  AckTrigger = m_triggers->AddDataTrigger(kAckReply, true);
}

void ProtocolTriggers::armNak() {
  remove(NakTrigger);
  NakTrigger = m_triggers->AddDataTrigger(kNakReply, true);
}

void ProtocolTriggers::startTimer(int ticks) {
  // A wait still armed starts over on its own trigger: a download that waits
  // for one packet after another costs no new timer per packet.
  if (TimerTrigger == 0)
    TimerTrigger = m_triggers->AddTimerTrigger();
  m_triggers->SetTimerTrigger(TimerTrigger, ticks, true);
}

void ProtocolTriggers::removeAck() { remove(AckTrigger); }

void ProtocolTriggers::removeTimer() { remove(TimerTrigger); }

void ProtocolTriggers::removeAll() {
  remove(AckTrigger);
  remove(NakTrigger);
  remove(TimerTrigger);
}

ProtocolTriggers::Fired ProtocolTriggers::classify(TriggerKind kind, quint16 handle) const {
  if (handle == 0)
    return Fired::None;
  if (kind == TriggerKind::Data && handle == AckTrigger)
    return Fired::Ack;
  if (kind == TriggerKind::Data && handle == NakTrigger)
    return Fired::Nak;
  if (kind == TriggerKind::Timer && handle == TimerTrigger)
    return Fired::Timer;
  return Fired::None;
}

void ProtocolTriggers::remove(quint16 &handle) {
  // The port may be gone already when its owner tears down.
  if (handle != 0 && m_triggers)
    m_triggers->RemoveTrigger(handle);
  handle = 0;
}

} // namespace qrl
