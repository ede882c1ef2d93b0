#pragma once

#include <QString>

#include <functional>

class QObject;

namespace qrl {

// A message box raised by a port, trigger, packet or protocol handler must not
// hold the port's delivery: the box is queued and shown once the delivery has
// returned, boxes one after another in the order posted. `then` runs when the
// user has closed the box, unless `context` has been destroyed by then. Bytes
// and link events keep flowing while a box is open.
void postMessage(QObject *context, const QString &text, std::function<void()> then = {});

// The same with the warning icon (an operation failed), in the same queue.
void postWarning(QObject *context, const QString &text, std::function<void()> then = {});

// The same for an error box, in the same queue.
void postError(QObject *context, const QString &text, std::function<void()> then = {});

// Boxes posted and not yet closed (the one open included).
int pendingMessages();

} // namespace qrl
