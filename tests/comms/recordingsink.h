#pragma once

#include "comms/bytesink.h"

#include <QByteArray>

#include <functional>

// Collects what a port delivers, and notes anything that breaks the order:
// a delivery that starts while another is still running.
class RecordingSink : public qrl::ByteSink {
public:
  QByteArray bytes;
  int calls = 0;
  int nestedCalls = 0;
  qsizetype largestChunk = 0;
  std::function<void(QByteArrayView)> onReceive;
  // A viewer's sink: the port may hand it bytes late, in bigger pieces.
  bool late = false;
  bool mayReceiveLate() const override { return late; }

  void receive(QByteArrayView chunk) override {
    if (m_depth > 0)
      ++nestedCalls;
    ++m_depth;
    ++calls;
    largestChunk = std::max(largestChunk, chunk.size());
    bytes.append(chunk.data(), chunk.size());
    if (onReceive)
      onReceive(chunk);
    --m_depth;
  }

private:
  int m_depth = 0;
};
