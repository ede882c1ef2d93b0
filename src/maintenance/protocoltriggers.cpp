#include "maintenance/protocoltriggers.h"

#include "comms/port.h"

namespace qrl {

ProtocolTriggers::ProtocolTriggers(TApdWinsockPort *port) : m_port(port) {}

ProtocolTriggers::~ProtocolTriggers() { removeAll(); }

void ProtocolTriggers::armAck() {
  remove(AckTrigger);
  AckTrigger = m_port->AddDataTrigger(kAckReply, true);
}

void ProtocolTriggers::armNak() {
  remove(NakTrigger);
  NakTrigger = m_port->AddDataTrigger(kNakReply, true);
}

void ProtocolTriggers::startTimer(int ticks) {
  remove(TimerTrigger);
  TimerTrigger = m_port->AddTimerTrigger();
  m_port->SetTimerTrigger(TimerTrigger, ticks, true);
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
  if (handle != 0 && m_port)
    m_port->RemoveTrigger(handle);
  handle = 0;
}

} // namespace qrl
