#pragma once

#include <QObject>
#include <QString>

namespace qrl {

class TApdWinsockPort;

// CallFailureCode values. Zero or more: a line disconnect mode, with TAPI's
// numbers; negative: our own error numbers.
enum CallFailure {
  cfNone = 0,
  cfBusy = 0x20,
  cfNoAnswer = 0x40,
  cfNoCarrier = 0x400, // no modem answered the call
  cfNoDialtone = 0x1000,
  cfModemError = -1,    // the modem refused a command (ERROR)
  cfTimeout = -2,       // no result from the modem in time
  cfCancelled = -3,     // CancelCall before the call connected
  cfPortInUse = -4,     // another program holds the modem's port
  cfNoDevice = -5,      // the modem's port has no device (or none is assigned)
  cfPortOpen = -6,      // the modem's port could not be opened otherwise
  cfDeviceLost = -7,    // the modem's port went away during the call set-up
  cfPortInUseHere = -8, // another session of this program holds the modem's port
};

// Places a data call on an AT-command modem and, once connected, opens the
// port on it. Outcomes arrive as OnTapiPortOpen / OnTapiFail; a connected call
// that ends raises OnTapiPortClose.
class TApdTapiDevice : public QObject {
  Q_OBJECT
public:
  explicit TApdTapiDevice(TApdWinsockPort *port, QObject *parent = nullptr);
  ~TApdTapiDevice() override;

  QString SelectedDevice; // modem name exactly as discovery lists it
  int MaxAttempts = 1;

  // Throws PortError: a call already in progress, the port not in dial-up
  // mode, or no modem of that name.
  void Dial(const QString &number);
  void CancelCall();
  bool callInProgress() const;
  // Hang-ups still sending the escape sequence, of any device; they go on
  // after their device is destroyed.
  static int hangupsRunning();

  int CallFailureCode = 0;
  static QString FailureCodeMsg(int code);
  // The full text of the last failure, naming the port and device where one
  // is involved ("COM3: port in use: /dev/ttyACM0 ...").
  QString lastFailureText() const;

signals:
  void OnTapiPortOpen();
  void OnTapiPortClose();
  void OnTapiFail();

private:
  struct Impl;
  Impl *d;
};

} // namespace qrl
