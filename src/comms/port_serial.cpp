// The serial side of the port: opening a device by COM name, RS-485 keying,
// reading, and a device that goes away.
#include "comms/port.h"
#include "comms/port_impl.h"

#include <termios.h>

namespace qrl {

namespace {

// The serial devices this program has open, by device path, so that "in use"
// can say which of its own sessions holds one.
struct OpenDevice {
  QPointer<QSerialPort> serial;
  QString com;
};
std::map<QString, OpenDevice> &openDevices() {
  static std::map<QString, OpenDevice> devices;
  return devices;
}

QString holderOf(const QString &device) {
  const auto it = openDevices().find(device);
  if (it == openDevices().end() || !it->second.serial || !it->second.serial->isOpen())
    return TApdWinsockPort::tr("another program holds it");
  // The session window above the device names it; this layer knows no widgets,
  // so it asks for the title by property.
  for (QObject *o = it->second.serial; o; o = o->parent()) {
    const QString title = o->property("windowTitle").toString();
    if (!title.isEmpty())
      return TApdWinsockPort::tr("the session \"%1\" of this program holds it").arg(title);
  }
  return TApdWinsockPort::tr("another session of this program holds it");
}

// Not the device's own error text: after a device vanished it carries a stale errno.
QString goneText(const QSerialPort *serial) {
  for (const auto &[device, open] : openDevices())
    if (open.serial == serial)
      return TApdWinsockPort::tr("%1: the device is gone: %2").arg(open.com, device);
  return TApdWinsockPort::tr("%1: the device is gone").arg(serial->portName());
}

// A logger that has sent XOFF may go on talking; only its XON lets our
// output go again (no IXANY, which resumes on any byte).
void onlyXonResumes(int handle) {
  termios tio{};
  if (::tcgetattr(handle, &tio) != 0)
    return;
  tio.c_iflag |= IXON | IXOFF;
  tio.c_iflag &= ~tcflag_t(IXANY);
  ::tcsetattr(handle, TCSANOW, &tio);
}

} // namespace

QSerialPort *TApdWinsockPort::openSerialDevice(int comNumber, const SerialSettings &settings,
                                               QObject *parent) {
  const QString com = ComNameTable::comName(comNumber);
  const QString device = ComNameTable().device(comNumber);
  if (device.isEmpty())
    throw PortError(tr("%1: no device is assigned to %1 (add a line %1=/dev/... to %2)")
                        .arg(com, ComNameTable::filePath()));
  if (!QFileInfo::exists(device))
    throw PortError(tr("%1: no such device: %2").arg(com, device));
  if (settings.dataBits == 4)
    throw PortError(
        tr("%1: 4 data bits are not supported by the serial driver (use 5 to 8)").arg(com));
  if (settings.dataBits < 5 || settings.dataBits > 8)
    throw PortError(tr("%1: %2 data bits are not valid").arg(com).arg(settings.dataBits));
  if (settings.stopBits != 1 && settings.stopBits != 2)
    throw PortError(tr("%1: %2 stop bits are not valid").arg(com).arg(settings.stopBits));
  if (settings.baud <= 0)
    throw PortError(tr("%1: %2 bit/s is not a valid speed").arg(com).arg(settings.baud));

  auto sp = std::make_unique<QSerialPort>();
  sp->setPortName(device);
  sp->setBaudRate(settings.baud);
  sp->setDataBits(static_cast<QSerialPort::DataBits>(settings.dataBits));
  sp->setStopBits(settings.stopBits == 2 ? QSerialPort::TwoStop : QSerialPort::OneStop);
  static constexpr QSerialPort::Parity kParity[] = {
      QSerialPort::NoParity, QSerialPort::OddParity, QSerialPort::EvenParity,
      QSerialPort::MarkParity, QSerialPort::SpaceParity};
  const int parity = static_cast<int>(settings.parity);
  sp->setParity(parity >= 0 && parity < 5 ? kParity[parity] : QSerialPort::NoParity);
  sp->setFlowControl(settings.xonXoff  ? QSerialPort::SoftwareControl
                     : settings.rtsCts ? QSerialPort::HardwareControl
                                       : QSerialPort::NoFlowControl);
  sp->setReadBufferSize(kReadChunkBytes);

  if (!sp->open(QIODevice::ReadWrite)) {
    switch (sp->error()) {
    case QSerialPort::DeviceNotFoundError:
      throw PortError(tr("%1: no such device: %2").arg(com, device));
    case QSerialPort::PermissionError:
      // Qt reports a lock held by another program and a device without access
      // rights alike; tell them apart so the user knows what to do.
      if (::access(QFile::encodeName(device).constData(), R_OK | W_OK) != 0 && errno == EACCES)
        throw PortError(tr("%1: permission denied: %2%3").arg(com, device, groupHint(device)));
      throw PortError(tr("%1: port in use: %2 (%3)").arg(com, device, holderOf(device)));
    case QSerialPort::OpenError:
      throw PortError(tr("%1: port in use: %2").arg(com, device));
    default:
      throw PortError(tr("%1: cannot open %2: %3").arg(com, device, sp->errorString()));
    }
  }
  if (settings.xonXoff)
    onlyXonResumes(sp->handle());
  sp->setParent(parent);
  openDevices()[device] = {sp.get(), com};
  return sp.release();
}

void TApdWinsockPort::openSerial() {
  SerialSettings settings;
  settings.baud = Baud;
  settings.dataBits = DataBits;
  settings.stopBits = StopBits;
  settings.parity = parity;
  settings.xonXoff = swFlowOptions == SWFlowOptions::swfBoth;
  // RTS keys the transmitter in RS-485 mode, so it cannot pace the peer as well.
  settings.rtsCts = !RS485Mode && (hwFlowOptions & (hwfUseRTS | hwfRequireCTS)) != 0;
  QSerialPort *sp = openSerialDevice(ComNumber, settings, this);
  if (RS485Mode)
    startRs485(sp);
  else
    d->rs485 = Rs485Keying::None;
  adoptSerial(sp);
}

void TApdWinsockPort::startRs485(QSerialPort *sp) {
  serial_rs485 conf{};
  conf.flags = SER_RS485_ENABLED | SER_RS485_RTS_ON_SEND;
  if (::ioctl(sp->handle(), TIOCSRS485, &conf) == 0) {
    d->rs485 = Rs485Keying::Kernel;
    return;
  }
  // No driver support: key RTS ourselves around each burst of output. A
  // pseudo-terminal has no RTS at all; the line then works as a plain one.
  if (sp->setRequestToSend(false)) {
    d->rs485 = Rs485Keying::RtsAroundWrites;
  } else {
    sp->clearError();
    d->rs485 = Rs485Keying::Unsupported;
  }
}

Rs485Keying TApdWinsockPort::rs485Keying() const { return d->rs485; }

void TApdWinsockPort::adoptSerial(QSerialPort *device) {
  if (isOpen())
    closeLink(true);
  device->setParent(this);
  device->setReadBufferSize(kReadChunkBytes);
  // Start empty: whatever the line carried before now is not the session's.
  device->clear(QSerialPort::AllDirections);
  device->readAll();
  d->serial = device;
  d->out.clear();
  d->writeDead = false;
  d->link = Impl::Link::Serial;
  connect(device, &QSerialPort::readyRead, this, &TApdWinsockPort::readSerial);
  // Output bypasses QSerialPort's own buffer, which takes a full line
  // (EAGAIN) for a lost device.
  d->writeNote = new QSocketNotifier(device->handle(), QSocketNotifier::Write, this);
  d->writeNote->setEnabled(false);
  connect(d->writeNote, &QSocketNotifier::activated, this, [this] { pump(); });
  connect(device, &QSerialPort::errorOccurred, this,
          [this](QSerialPort::SerialPortError e) { serialError(e); });
  m_triggers->setPortOpen(true);
  if (device->bytesAvailable() > 0)
    schedulePump();
}

QSerialPort *TApdWinsockPort::releaseSerial(const QString &lossReason) {
  QSerialPort *sp = d->serial;
  if (!sp || d->link != Impl::Link::Serial)
    return nullptr;
  d->endReadHold(); // the next owner reads from the start
  sp->disconnect(this);
  sp->setParent(nullptr);
  d->dropNotifiers();
  d->serial = nullptr;
  d->rtsRelease.stop();
  d->link = Impl::Link::Closed;
  d->out.clear();
  m_triggers->setPortOpen(false);
  m_lossReason = lossReason;
  QPointer<TApdWinsockPort> self(this);
  watchQueue();
  // A transfer on the call must end with it, as on any other link.
  if (self)
    emit portClosed();
  return sp;
}

QSerialPort *TApdWinsockPort::serialDevice() const {
  return d->link == Impl::Link::Serial ? d->serial.data() : nullptr;
}

void TApdWinsockPort::serialError(int error) {
  QSerialPort *sp = d->serial;
  if (!sp || d->link != Impl::Link::Serial || error == QSerialPort::NoError)
    return;
  switch (error) {
  case QSerialPort::ResourceError:
  case QSerialPort::ReadError:
  case QSerialPort::WriteError:
    serialLost();
    break;
  default:
    // Modem-line requests a device does not support, and the like: not fatal.
    sp->clearError();
    break;
  }
}

// Only a real loss ends the link: a line that takes no data just now is
// back-pressure, and the writes never get here for it.
void TApdWinsockPort::serialLost() {
  const QString message = goneText(d->serial);
  m_lossReason = message;
  closeLink(false);
  emit OnDeviceLost(message);
}

void TApdWinsockPort::readSerial() {
  if (d->delivering)
    return; // the delivery running below us picks these bytes up, in order
  QPointer<TApdWinsockPort> self(this);
  QPointer<QSerialPort> sp = d->serial;
  {
    Impl::Delivering delivering(this, *d);
    while (self && sp && d->serial == sp && d->link == Impl::Link::Serial &&
           sp->bytesAvailable() > 0) {
      const QByteArray chunk = sp->readAll();
      if (chunk.isEmpty())
        break;
      deliver(chunk);
    }
  }
  // Reading re-enabled QSerialPort's notifier; it rests again from here.
  if (self && sp && d->serial == sp && d->link == Impl::Link::Serial)
    holdReading(d->serialReadNote());
  // A handler that closed and reopened the port: the new device announced its
  // bytes while we were busy.
  if (self && d->serial && d->serial != sp && d->serial->bytesAvailable() > 0)
    schedulePump();
}

} // namespace qrl
