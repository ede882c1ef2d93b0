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
