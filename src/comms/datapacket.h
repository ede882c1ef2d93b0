#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>

namespace qrl {

class TApdWinsockPort;
class TriggerSet;

enum EndCondition { ecNone = 0, ecString = 1, ecPacketSize = 2 };

// Watches a port for a start string and delivers what follows up to an end
// string or a size. While one packet collects, the others of the port do not
// see the bytes. A packet still collecting after TimeOut ticks drops its bytes
// and stays disarmed until enabled again.
class TApdDataPacket : public QObject {
  Q_OBJECT
public:
  explicit TApdDataPacket(TApdWinsockPort *port, QObject *parent = nullptr);
  // Watches a trigger set directly, without a port (engines fed from plain buffers).
  explicit TApdDataPacket(TriggerSet &triggers, QObject *parent = nullptr);
  ~TApdDataPacket() override;

  QByteArray StartString;
  QByteArray EndString;
  int EndCond = ecNone;
  int PacketSize = 0;
  bool IncludeStrings = true;
  bool IgnoreCase = true;
  bool AutoEnable = true;
  // Only notes what passes (the logger's banner) and answers nothing, so it
  // may be matched a moment late (see ByteSink::mayReceiveLate).
  bool Passive = false;
  int TimeOut = 2184; // ticks

  void setEnabled(bool enabled);
  bool enabled() const { return m_enabled; }

signals:
  void OnPacket(const QByteArray &data);
  void OnStringPacket(const QByteArray &text);

private:
  friend class TriggerSet;
  TApdWinsockPort *m_port = nullptr;
  // Cleared by the trigger set if it goes first.
  QPointer<TriggerSet> m_set;
  bool m_enabled = false;
};

} // namespace qrl
