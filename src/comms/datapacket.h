#pragma once

#include <QByteArray>
#include <QObject>

namespace qrl {

class TApdWinsockPort;

enum EndCondition { ecNone = 0, ecString = 1, ecPacketSize = 2 };

// Watches a port for a start string and delivers what follows up to an end
// string or a size. While one packet collects, the others of the port do not
// see the bytes. A packet still collecting after TimeOut ticks drops its bytes
// and stays disarmed until enabled again.
class TApdDataPacket : public QObject {
  Q_OBJECT
public:
  explicit TApdDataPacket(TApdWinsockPort *port, QObject *parent = nullptr);
  ~TApdDataPacket() override;

  QByteArray StartString;
  QByteArray EndString;
  int EndCond = ecNone;
  int PacketSize = 0;
  bool IncludeStrings = true;
  bool IgnoreCase = true;
  bool AutoEnable = true;
  int TimeOut = 2184; // ticks

  void setEnabled(bool enabled);
  bool enabled() const { return m_enabled; }

signals:
  void OnPacket(const QByteArray &data);
  void OnStringPacket(const QByteArray &text);

private:
  friend class TriggerSet;
  TApdWinsockPort *m_port;
  bool m_enabled = false;
};

} // namespace qrl
