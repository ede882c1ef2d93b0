#pragma once

#include "platform/errors.h"

namespace qrl {

// Raised by the port and the dialer: a device that cannot be opened, sending on
// a closed port, a full output buffer, a bad address. The text names what failed.
class PortError : public UserError {
public:
  using UserError::UserError;
};

} // namespace qrl

namespace qrl {

// How a transfer the link's end cut short fails, in the window and in the
// fleet report alike: "Sending file failed, link lost: <the port's lossReason()>!".
inline QString linkLostFailure(const QString &title, const QString &reason) {
  return QStringLiteral("%1 failed, link lost: %2!")
      .arg(title, reason.isEmpty() ? QStringLiteral("the link closed") : reason);
}

} // namespace qrl
