#pragma once

#include "comms/port.h"
#include "comms/porterror.h"

// A data trigger on a port whose handler fails every time it fires, as a
// session handler with a bug would.
struct ThrowingTrigger {
  int fired = 0;

  ThrowingTrigger(qrl::TApdWinsockPort &port, const QByteArray &text, QObject *context) {
    const quint16 handle = port.AddDataTrigger(text, false);
    QObject::connect(&port, &qrl::TApdWinsockPort::OnTrigger, context,
                     [this, handle](qrl::TriggerKind, quint16 h) {
                       if (h != handle)
                         return;
                       ++fired;
                       throw qrl::PortError(QStringLiteral("handler failed"));
                     });
  }
};
