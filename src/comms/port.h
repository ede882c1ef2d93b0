#pragma once

#include "comms/bytesink.h"
#include "comms/triggers.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

#include <chrono>
#include <exception>
#include <memory>

class QSerialPort;
class QSocketNotifier;
class QTcpSocket;

namespace qrl {

enum class DeviceLayer { dlWin32, dlWinsock };
enum class Parity { pNone = 0, pOdd, pEven, pMark, pSpace };
enum class SWFlowOptions { swfNone, swfBoth };
enum HWFlowOption { hwfNone = 0, hwfUseRTS = 1, hwfRequireCTS = 2 };

// Winsock codes the sessions see in OnWsError.
enum WsErrorCode {
  WSAENETRESET = 10052,
  WSAENETDOWN = 10050,
  WSAENETUNREACH = 10051,
  WSAECONNABORTED = 10053,
  WSAECONNRESET = 10054,
  WSAETIMEDOUT = 10060,
  WSAECONNREFUSED = 10061,
  WSAEHOSTUNREACH = 10065,
  WSAHOST_NOT_FOUND = 11001,
};

// Line settings of a serial device.
struct SerialSettings {
  int baud = 9600;
  int dataBits = 8;
  int stopBits = 1;
  Parity parity = Parity::pNone;
  bool xonXoff = false;
  bool rtsCts = false;
};

// How RS485Mode keys the transmitter on the open device.
enum class Rs485Keying {
  None,            // RS485Mode off
  Kernel,          // the driver switches RTS itself (TIOCSRS485)
  RtsAroundWrites, // we raise RTS while output is pending
  Unsupported,     // no RTS line at all (a pseudo-terminal): sent as a plain line
};

// A session's one byte channel: a serial port or a TCP client socket. Settings
// are applied at Open; output is queued in an 8192-byte buffer, all or nothing.
// Received bytes go to every attached sink, in arrival order, on the GUI thread;
// the port's own trigger set (data/timer triggers, data packets) is always one.
// A line that stops taking data (flow control, a busy logger, a stalled relay)
// only holds output back: the bytes wait in order until it moves again.
class TApdWinsockPort : public QObject {
  Q_OBJECT
public:
  static constexpr int kBufferBytes = 8192;
  // Queued bytes that have not moved for this long make the line "held".
  static constexpr std::chrono::milliseconds kHeldAfter{1000};
  // Closing hands over what is queued for at most this long while the line
  // moves; what is left then is dropped, so a held line never holds the close.
  static constexpr std::chrono::milliseconds kCloseDrain{1000};

  explicit TApdWinsockPort(QObject *parent = nullptr);
  ~TApdWinsockPort() override;

  // Settings, effective at the next Open.
  DeviceLayer deviceLayer = DeviceLayer::dlWin32;
  int ComNumber = 1;
  int Baud = 9600;
  int DataBits = 8;
  int StopBits = 1;
  Parity parity = Parity::pNone;
  SWFlowOptions swFlowOptions = SWFlowOptions::swfNone;
  int hwFlowOptions = hwfNone;
  bool RS485Mode = false;
  bool WsTelnet = false;
  bool TapiMode = false; // opened only by the dialer, on a connected call
  // Seconds a TCP link may idle before the kernel asks the far end whether it
  // is still there; 0: never. keepAliveLimit() says when silence ends the link.
  static constexpr int kKeepAliveDefault = 30;
  static constexpr int kKeepAliveMax = 7200;
  int KeepAlive = kKeepAliveDefault;
  // Seconds without an answer (to the probes, or for bytes sent) after which
  // the link is lost; 0 when KeepAlive is off.
  static int keepAliveLimit(int idleSeconds);

  // Trimmed; throws PortError when changed while the port is open.
  void setWsAddress(const QString &address);
  QString wsAddress() const { return m_wsAddress; }
  void setWsPort(const QString &port);
  QString wsPort() const { return m_wsPort; }

  // Opens the serial port, or resolves the address and starts a non-blocking
  // connect; closes on false. Throws PortError with a message a person can act
  // on. A TapiMode port refuses Open(true): the dialer opens it.
  void Open(bool open);
  bool isOpen() const;
  // Why the link last ended without being asked to ("the connection was
  // closed by the other side"), for the failure of a transfer it cut short.
  // Set before portClosed; cleared by the next Open.
  QString lossReason() const { return m_lossReason; }

  // Queue bytes; throw PortError on a closed port or when the whole block does
  // not fit in the free output buffer (then nothing is queued).
  void PutChar(char byte);
  void PutString(const QByteArray &text);
  void PutBlock(const char *data, int count);
  // PutBlock, handed to the line at once: a paced block costs one write and
  // no timer. What the line cannot take yet goes when it has room.
  void PutBlockNow(const char *data, int count);
  int GetOutBuffFree() const;
  // Drops the queued output, the serial driver's included; returns how many
  // bytes will now never leave (a socket's own buffer cannot be taken back).
  qint64 FlushOutBuffer();
  // The same, but only when the line has held the output for kHeldAfter: a
  // transfer that failed there must not leave it in the way of what follows.
  void FlushIfHeld();
  // Services the port once without waiting: pending output is written.
  void ProcessCommunications();
  // Bytes waiting to leave: the output buffer plus what the serial driver or
  // the socket has taken but not sent (a socket: not yet acknowledged).
  qint64 queuedBytes() const;
  // How long queued bytes have not moved; zero while the line moves or when
  // nothing waits.
  std::chrono::milliseconds stalledFor() const;

  // Received-byte fan-out. Attaching or detaching inside a delivery is safe.
  void attach(ByteSink *sink);
  void detach(ByteSink *sink);

  // Triggers and data packets watching this port.
  TriggerSet &triggers() { return *m_triggers; }
  quint16 AddDataTrigger(const QByteArray &bytes, bool ignoreCase) {
    return m_triggers->AddDataTrigger(bytes, ignoreCase);
  }
  quint16 AddTimerTrigger() { return m_triggers->AddTimerTrigger(); }
  void SetTimerTrigger(quint16 handle, int ticks, bool activate) {
    m_triggers->SetTimerTrigger(handle, ticks, activate);
  }
  void RemoveTrigger(quint16 handle) { m_triggers->RemoveTrigger(handle); }

  // For the dialer: take over a serial device already open on a connected call.
  void adoptSerial(QSerialPort *device);
  // For the dialer's hang-up: hands the serial device back and closes the port
  // without closing the device. Null when no serial device is open. A
  // non-empty `lossReason` says the call ended under us.
  QSerialPort *releaseSerial(const QString &lossReason = {});
  // The open serial device (null for a socket or a closed port), for modem lines.
  QSerialPort *serialDevice() const;

  // Opens COMn through the COM name table with the given line settings. Throws
  // PortError with a message naming the COM number and the device.
  static QSerialPort *openSerialDevice(int comNumber, const SerialSettings &settings,
                                       QObject *parent);

  Rs485Keying rs485Keying() const;

  // For tests: whether the port has asked to be woken when the line takes more
  // (a wake-up that is never answered by a write costs a loop pass each time).
  bool waitsForRoom() const;

signals:
  void OnWsConnect();
  void OnWsDisconnect();
  void OnWsError(int code);
  // A serial device closed under us (USB adapter pulled, pty peer gone).
  void OnDeviceLost(const QString &message);
  // Re-emitted from the trigger set.
  void OnTrigger(qrl::TriggerKind kind, quint16 handle);
  // The port went from open to closed, for whatever reason.
  void portClosed();
  // Queued bytes have not moved for kHeldAfter (`waiting` > 0, again whenever
  // the count changes), or the line moves again or was emptied (0).
  void lineHeld(qint64 waiting);

private:
  void openSerial();
  void openSocket();
  void closeLink(bool wasRequested);
  void pump();
  void schedulePump();
  void queue(const char *data, int count);
  void append(const char *data, int count);
  void readSerial();
  void readSocket();
  void holdReading(QSocketNotifier *note);
  void deliver(QByteArrayView bytes);
  void deliverToOthers(QByteArrayView bytes, std::exception_ptr &failure);
  void socketConnectDone();
  void socketFailed(int errnoValue);
  void watchFarEnd(int fd);
  void serialError(int error);
  void serialLost();
  void watchQueue();
  void drainBeforeClose();
  void startRs485(QSerialPort *serial);

  QString m_wsAddress;
  QString m_wsPort = QStringLiteral("telnet");
  QString m_lossReason;
  std::unique_ptr<TriggerSet> m_triggers;
  // Implementation state lives in port.cpp.
  struct Impl;
  std::unique_ptr<Impl> d;
};

} // namespace qrl
