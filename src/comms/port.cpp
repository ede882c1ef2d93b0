#include "comms/port.h"

#include "comms/porterror.h"
#include "platform/comnames.h"

#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QHostInfo>
#include <QPointer>
#include <QSerialPort>
#include <QSocketNotifier>
#include <QTimer>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <linux/serial.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace qrl {
namespace {

// What one delivery hands the sinks at most. It also caps the serial driver's
// read buffer, so a flooding peer is held back by the kernel, not by our memory.
constexpr int kReadChunkBytes = 64 * 1024;
constexpr std::chrono::milliseconds kRtsPoll{1};

int winsockCode(int err) {
  switch (err) {
  case ECONNREFUSED:
    return WSAECONNREFUSED;
  case ECONNRESET:
  case EPIPE:
    return WSAECONNRESET;
  case ECONNABORTED:
    return WSAECONNABORTED;
  case ENETRESET:
    return WSAENETRESET;
  case ETIMEDOUT:
    return WSAETIMEDOUT;
  case EHOSTUNREACH:
  case EHOSTDOWN:
    return WSAEHOSTUNREACH;
  case ENETUNREACH:
    return WSAENETUNREACH;
  case ENETDOWN:
    return WSAENETDOWN;
  default:
    // Winsock numbers its BSD errors from 10000 as well; close enough for a
    // code that only ends up in the status line.
    return 10000 + err;
  }
}

bool closesPort(int code) {
  return code == WSAENETRESET || code == WSAECONNABORTED || code == WSAECONNRESET ||
         code == WSAECONNREFUSED;
}

QString groupHint(const QString &device) {
  const QString group = QFileInfo(device).group();
  return group.isEmpty() ? QString()
                         : QStringLiteral(" (the device belongs to group \"%1\")").arg(group);
}

} // namespace

struct TApdWinsockPort::Impl {
  enum class Link { Closed, Serial, TcpConnecting, TcpUp, TcpDead };
  Link link = Link::Closed;

  QPointer<QSerialPort> serial;
  Rs485Keying rs485 = Rs485Keying::None;
  QTimer rtsRelease;

  int fd = -1;
  QSocketNotifier *readNote = nullptr;
  QSocketNotifier *writeNote = nullptr;
  QString peer; // "host:port", for messages

  QByteArray out; // queued output not yet handed to the device
  bool pumpPosted = false;

  struct Sink {
    ByteSink *sink;
    quint64 id;
  };
  std::vector<Sink> sinks;
  quint64 nextSinkId = 1;
  bool delivering = false;
  bool readDeferred = false;

  bool attached(quint64 id) const {
    return std::any_of(sinks.begin(), sinks.end(), [id](const Sink &s) { return s.id == id; });
  }
  bool tcp() const { return link == Link::TcpConnecting || link == Link::TcpUp; }

  void dropNotifiers() {
    // We may be inside one of their activations: disable now, delete later.
    for (QSocketNotifier *n : {readNote, writeNote})
      if (n) {
        n->setEnabled(false);
        n->deleteLater();
      }
    readNote = writeNote = nullptr;
  }
};

TApdWinsockPort::TApdWinsockPort(QObject *parent)
    : QObject(parent), m_triggers(std::make_unique<TriggerSet>()), d(std::make_unique<Impl>()) {
  connect(m_triggers.get(), &TriggerSet::triggered, this, &TApdWinsockPort::OnTrigger);
  // The trigger set is always the first consumer and cannot be detached.
  d->sinks.push_back({m_triggers.get(), d->nextSinkId++});
  d->rtsRelease.setInterval(kRtsPoll);
  connect(&d->rtsRelease, &QTimer::timeout, this, [this] {
    QSerialPort *sp = d->serial;
    if (!sp) {
      d->rtsRelease.stop();
      return;
    }
    int queued = 0;
    if (sp->bytesToWrite() > 0 || (::ioctl(sp->handle(), TIOCOUTQ, &queued) == 0 && queued > 0))
      return;
    d->rtsRelease.stop();
    sp->setRequestToSend(false);
  });
}

TApdWinsockPort::~TApdWinsockPort() {
  // Quietly: nobody listens to a port that is going away.
  blockSignals(true);
  if (isOpen())
    closeLink(true);
}

void TApdWinsockPort::setWsAddress(const QString &address) {
  const QString trimmed = address.trimmed();
  if (trimmed == m_wsAddress)
    return;
  if (d->tcp() || d->link == Impl::Link::TcpDead)
    throw PortError(tr("The TCP address cannot be changed while the port is open"));
  m_wsAddress = trimmed;
}

void TApdWinsockPort::setWsPort(const QString &port) {
  const QString trimmed = port.trimmed();
  if (trimmed == m_wsPort)
    return;
  if (d->tcp() || d->link == Impl::Link::TcpDead)
    throw PortError(tr("The TCP port cannot be changed while the port is open"));
  m_wsPort = trimmed;
}

bool TApdWinsockPort::isOpen() const { return d->link != Impl::Link::Closed; }

void TApdWinsockPort::Open(bool open) {
  if (!open) {
    if (isOpen())
      closeLink(true);
    return;
  }
  if (isOpen())
    return;
  if (TapiMode)
    throw PortError(tr("COM%1 is set for dial-up: it opens when the call connects").arg(ComNumber));
  if (deviceLayer == DeviceLayer::dlWin32)
    openSerial();
  else
    openSocket();
}

// ---------------------------------------------------------------- serial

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
      throw PortError(tr("%1: port in use: %2 (another program holds it)").arg(com, device));
    case QSerialPort::OpenError:
      throw PortError(tr("%1: port in use: %2").arg(com, device));
    default:
      throw PortError(tr("%1: cannot open %2: %3").arg(com, device, sp->errorString()));
    }
  }
  sp->setParent(parent);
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
  d->link = Impl::Link::Serial;
  connect(device, &QSerialPort::readyRead, this, &TApdWinsockPort::readSerial);
  connect(device, &QSerialPort::bytesWritten, this, [this] { pump(); });
  connect(device, &QSerialPort::errorOccurred, this,
          [this](QSerialPort::SerialPortError e) { serialError(e); });
  m_triggers->setPortOpen(true);
  if (device->bytesAvailable() > 0)
    schedulePump();
}

QSerialPort *TApdWinsockPort::releaseSerial() {
  QSerialPort *sp = d->serial;
  if (!sp || d->link != Impl::Link::Serial)
    return nullptr;
  sp->disconnect(this);
  sp->setParent(nullptr);
  d->serial = nullptr;
  d->rtsRelease.stop();
  d->link = Impl::Link::Closed;
  d->out.clear();
  m_triggers->setPortOpen(false);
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
  case QSerialPort::WriteError: {
    const QString message =
        tr("%1: the device is gone (%2)").arg(sp->portName(), sp->errorString());
    closeLink(false);
    emit OnDeviceLost(message);
    break;
  }
  default:
    // Modem-line requests a device does not support, and the like: not fatal.
    sp->clearError();
    break;
  }
}

void TApdWinsockPort::readSerial() {
  if (d->delivering)
    return; // the delivery running below us picks these bytes up, in order
  QPointer<TApdWinsockPort> self(this);
  QPointer<QSerialPort> sp = d->serial;
  d->delivering = true;
  while (self && sp && d->serial == sp && d->link == Impl::Link::Serial &&
         sp->bytesAvailable() > 0) {
    const QByteArray chunk = sp->readAll();
    if (chunk.isEmpty())
      break;
    deliver(chunk);
  }
  if (self)
    d->delivering = false;
}

// ---------------------------------------------------------------- socket

void TApdWinsockPort::openSocket() {
  if (m_wsAddress.isEmpty())
    throw PortError(tr("The TCP address is empty"));
  if (m_wsPort.isEmpty())
    throw PortError(tr("The TCP port is empty"));
  bool numeric = false;
  int port = m_wsPort.toInt(&numeric);
  if (!numeric) {
    const servent *service = ::getservbyname(m_wsPort.toLatin1().constData(), "tcp");
    port = service ? ntohs(static_cast<uint16_t>(service->s_port)) : 0;
  }
  if (port <= 0 || port > 65535)
    throw PortError(tr("The TCP port \"%1\" is not valid").arg(m_wsPort));

  // A literal address needs no lookup. A name is looked up here and now,
  // because Open reports an unknown host as its own error.
  QHostAddress address;
  if (!address.setAddress(m_wsAddress)) {
    const QHostInfo info = QHostInfo::fromName(m_wsAddress);
    const QList<QHostAddress> found = info.addresses();
    auto v4 = std::find_if(found.begin(), found.end(), [](const QHostAddress &a) {
      return a.protocol() == QAbstractSocket::IPv4Protocol;
    });
    if (found.isEmpty()) {
      QPointer<TApdWinsockPort> self(this);
      emit OnWsError(WSAHOST_NOT_FOUND);
      if (!self)
        return;
      throw PortError(tr("%1: host not found").arg(m_wsAddress));
    }
    address = v4 != found.end() ? *v4 : found.first();
  }

  sockaddr_storage sa{};
  socklen_t saLen = 0;
  if (address.protocol() == QAbstractSocket::IPv4Protocol) {
    auto *in = reinterpret_cast<sockaddr_in *>(&sa);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    in->sin_addr.s_addr = htonl(address.toIPv4Address());
    saLen = sizeof(sockaddr_in);
  } else {
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&sa);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    const Q_IPV6ADDR raw = address.toIPv6Address();
    std::memcpy(&in6->sin6_addr, raw.c, 16);
    saLen = sizeof(sockaddr_in6);
  }

  const int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0)
    throw PortError(tr("%1: cannot create a socket: %2").arg(m_wsAddress, qt_error_string(errno)));
  d->fd = fd;
  d->peer = QStringLiteral("%1:%2").arg(m_wsAddress).arg(port);
  d->link = Impl::Link::TcpConnecting;
  d->out.clear();
  d->readNote = new QSocketNotifier(fd, QSocketNotifier::Read, this);
  d->readNote->setEnabled(false);
  connect(d->readNote, &QSocketNotifier::activated, this, &TApdWinsockPort::readSocket);
  d->writeNote = new QSocketNotifier(fd, QSocketNotifier::Write, this);
  connect(d->writeNote, &QSocketNotifier::activated, this, [this] {
    if (d->link == Impl::Link::TcpConnecting)
      socketConnectDone();
    else
      pump();
  });
  m_triggers->setPortOpen(true);

  // The outcome always arrives later as an event, even when the kernel knows it
  // at once (a refused loopback port), so the caller sees one behaviour.
  if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), saLen) != 0 && errno != EINPROGRESS) {
    const int err = errno;
    d->writeNote->setEnabled(false);
    QTimer::singleShot(0, this, [this, fd, err] {
      if (d->fd == fd && d->link == Impl::Link::TcpConnecting)
        socketFailed(err);
    });
  }
}

void TApdWinsockPort::socketConnectDone() {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(d->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
    err = errno;
  if (err == EINPROGRESS || err == EALREADY)
    return;
  if (err != 0) {
    socketFailed(err);
    return;
  }
  d->link = Impl::Link::TcpUp;
  d->writeNote->setEnabled(false);
  d->readNote->setEnabled(true);
  QPointer<TApdWinsockPort> self(this);
  emit OnWsConnect();
  if (self)
    pump(); // anything queued while connecting
}

void TApdWinsockPort::socketFailed(int errnoValue) {
  const int code = winsockCode(errnoValue);
  const bool wasUp = d->link == Impl::Link::TcpUp;
  // The socket is dead either way; only the port's open state depends on the code.
  d->dropNotifiers();
  if (d->fd >= 0)
    ::close(d->fd);
  d->fd = -1;
  d->link = Impl::Link::TcpDead;
  QPointer<TApdWinsockPort> self(this);
  emit OnWsError(code);
  if (!self || d->link != Impl::Link::TcpDead || !closesPort(code))
    return;
  d->link = wasUp ? Impl::Link::TcpUp : Impl::Link::TcpDead;
  closeLink(false);
}

void TApdWinsockPort::readSocket() {
  if (d->delivering) {
    // A handler below us runs a nested event loop: leave the bytes in the
    // kernel (it holds the peer back) until that delivery has finished.
    d->readNote->setEnabled(false);
    d->readDeferred = true;
    return;
  }
  QByteArray chunk(kReadChunkBytes, Qt::Uninitialized);
  const ssize_t n = ::recv(d->fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      socketFailed(errno);
    return;
  }
  if (n == 0) {
    closeLink(false); // the peer closed: OnWsDisconnect
    return;
  }
  chunk.truncate(n);
  QPointer<TApdWinsockPort> self(this);
  const int fd = d->fd;
  d->delivering = true;
  deliver(chunk);
  if (!self)
    return;
  d->delivering = false;
  if (d->readDeferred && d->fd == fd && d->readNote) {
    d->readDeferred = false;
    d->readNote->setEnabled(true); // level-triggered: fires again for what waits
  }
}

// ---------------------------------------------------------------- closing

void TApdWinsockPort::closeLink(bool wasRequested) {
  const bool wasUp = d->link == Impl::Link::TcpUp;
  if (QSerialPort *sp = d->serial) {
    sp->disconnect(this);
    d->rtsRelease.stop();
    if (wasRequested)
      sp->flush(); // what ProcessCommunications could not hand over yet
    if (d->rs485 == Rs485Keying::Kernel) {
      serial_rs485 off{};
      ::ioctl(sp->handle(), TIOCSRS485, &off);
    }
    sp->close();
    sp->deleteLater(); // we may be inside one of its signals
    d->serial = nullptr;
  }
  d->dropNotifiers();
  if (d->fd >= 0) {
    if (wasRequested && wasUp) {
      // Unread input makes close() send a reset; read it away so the peer
      // sees an orderly end after our last bytes.
      ::shutdown(d->fd, SHUT_WR);
      char sink[4096];
      for (int i = 0; i < 64 && ::recv(d->fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
      }
    }
    ::close(d->fd);
    d->fd = -1;
  }
  d->link = Impl::Link::Closed;
  d->out.clear();
  d->readDeferred = false;
  m_triggers->setPortOpen(false);
  QPointer<TApdWinsockPort> self(this);
  emit portClosed();
  if (self && wasUp)
    emit OnWsDisconnect();
}

// ---------------------------------------------------------------- output

void TApdWinsockPort::queue(const char *data, int count) {
  if (!isOpen())
    throw PortError(tr("The port is not open"));
  if (d->link == Impl::Link::TcpDead)
    throw PortError(tr("%1: the connection failed; disconnect and connect again").arg(d->peer));
  if (count < 0)
    throw PortError(tr("A block of %1 bytes cannot be sent").arg(count));
  if (count > GetOutBuffFree())
    throw PortError(tr("The output buffer is full: %1 bytes do not fit in the %2 bytes free")
                        .arg(count)
                        .arg(GetOutBuffFree()));
  d->out.append(data, count);
  schedulePump();
}

void TApdWinsockPort::PutChar(char byte) { queue(&byte, 1); }

void TApdWinsockPort::PutString(const QByteArray &text) {
  queue(text.constData(), int(text.size()));
}

void TApdWinsockPort::PutBlock(const char *data, int count) { queue(data, count); }

int TApdWinsockPort::GetOutBuffFree() const {
  qint64 used = d->out.size();
  // Bytes handed to the serial driver but not yet written still count, so the
  // buffer stays 8192 bytes however the work is split.
  if (d->serial && d->link == Impl::Link::Serial)
    used += d->serial->bytesToWrite();
  return int(std::max<qint64>(0, kBufferBytes - used));
}

void TApdWinsockPort::FlushOutBuffer() {
  d->out.clear();
  if (d->serial && d->link == Impl::Link::Serial)
    d->serial->clear(QSerialPort::Output);
}

void TApdWinsockPort::ProcessCommunications() {
  pump();
  if (d->serial && d->link == Impl::Link::Serial)
    d->serial->flush();
}

void TApdWinsockPort::schedulePump() {
  if (d->pumpPosted)
    return;
  d->pumpPosted = true;
  QTimer::singleShot(0, this, [this] {
    d->pumpPosted = false;
    pump();
    if (d->serial && d->link == Impl::Link::Serial && d->serial->bytesAvailable() > 0)
      readSerial();
  });
}

void TApdWinsockPort::pump() {
  if (d->out.isEmpty())
    return;
  if (d->link == Impl::Link::Serial && d->serial) {
    QSerialPort *sp = d->serial;
    if (d->rs485 == Rs485Keying::RtsAroundWrites) {
      d->rtsRelease.stop();
      sp->setRequestToSend(true);
      d->rtsRelease.start();
    }
    const qint64 n = sp->write(d->out);
    if (n > 0)
      d->out.remove(0, n);
    return;
  }
  if (d->link != Impl::Link::TcpUp)
    return; // still connecting: sent once the connection is up
  while (!d->out.isEmpty()) {
    const ssize_t n =
        ::send(d->fd, d->out.constData(), size_t(d->out.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      d->out.remove(0, n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      d->writeNote->setEnabled(true); // the kernel is full: go on when it drains
      return;
    }
    if (n < 0 && errno == EINTR)
      continue;
    socketFailed(errno);
    return;
  }
  if (d->writeNote)
    d->writeNote->setEnabled(false);
}

// ---------------------------------------------------------------- fan-out

void TApdWinsockPort::attach(ByteSink *sink) {
  if (!sink || std::any_of(d->sinks.begin(), d->sinks.end(),
                           [sink](const Impl::Sink &s) { return s.sink == sink; }))
    return;
  d->sinks.push_back({sink, d->nextSinkId++});
}

void TApdWinsockPort::detach(ByteSink *sink) {
  if (sink == m_triggers.get())
    return;
  std::erase_if(d->sinks, [sink](const Impl::Sink &s) { return s.sink == sink; });
}

void TApdWinsockPort::deliver(QByteArrayView bytes) {
  // A copy of the list: sinks may attach or detach while we call them. One
  // that was detached meanwhile is skipped; one attached meanwhile starts with
  // the next chunk.
  const std::vector<Impl::Sink> snapshot = d->sinks;
  QPointer<TApdWinsockPort> self(this);
  for (const Impl::Sink &s : snapshot) {
    if (!self)
      return;
    if (d->attached(s.id))
      s.sink->receive(bytes);
  }
}

} // namespace qrl
