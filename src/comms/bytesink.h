#pragma once

#include <QByteArrayView>

namespace qrl {

// Anything that watches a port's received bytes: the terminal screen, the
// trigger set, the YMODEM engine. Bytes arrive in order, on the GUI thread.
class ByteSink {
public:
  virtual ~ByteSink() = default;
  virtual void receive(QByteArrayView bytes) = 0;
};

} // namespace qrl
