#include "comms/datapacket.h"

#include "comms/port.h"
#include "comms/triggers.h"

namespace qrl {

TApdDataPacket::TApdDataPacket(TApdWinsockPort *port, QObject *parent)
    : QObject(parent), m_port(port) {
  if (m_port)
    m_port->triggers().addPacket(this);
}

TApdDataPacket::TApdDataPacket(TriggerSet &triggers, QObject *parent) : QObject(parent) {
  triggers.addPacket(this);
}

TApdDataPacket::~TApdDataPacket() {
  // The port's trigger set may already be gone when the session tears down.
  if (m_set)
    m_set->removePacket(this);
}

void TApdDataPacket::setEnabled(bool enabled) {
  m_enabled = enabled;
  // Disabling a collecting packet drops what it holds; enabling on a closed
  // port only takes effect when the port opens.
  if (m_set)
    m_set->packetChanged(this);
}

} // namespace qrl
