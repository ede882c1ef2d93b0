#pragma once

#include <QObject>
#include <QString>

namespace qrl {

class TApdWinsockPort;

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

  int CallFailureCode = 0;
  static QString FailureCodeMsg(int code);

signals:
  void OnTapiPortOpen();
  void OnTapiPortClose();
  void OnTapiFail();

private:
  struct Impl;
  Impl *d;
};

} // namespace qrl
