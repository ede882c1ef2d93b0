#pragma once

#include <QByteArrayView>

namespace qrl {

// Anything that watches a port's received bytes: the terminal screen, the
// trigger set, the YMODEM engine. Bytes arrive in order, on the GUI thread.
class ByteSink {
public:
  virtual ~ByteSink() = default;
  virtual void receive(QByteArrayView bytes) = 0;
  // A sink that only shows or keeps what comes may get it a moment late and in
  // bigger pieces, so a flowing line costs fewer reads; one that answers the
  // logger gets every piece at once.
  virtual bool mayReceiveLate() const { return false; }
};

} // namespace qrl
