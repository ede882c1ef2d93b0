// The TCP side of the port: a non-blocking client socket on the GUI thread,
// with the Winsock codes the sessions expect.
#include "comms/port.h"
#include "comms/port_impl.h"

namespace qrl {
namespace {

// Probes after the idle time, this many, at a sixth of it apart.
constexpr int kKeepAliveProbes = 4;

int probeInterval(int idleSeconds) { return std::max(1, idleSeconds / 6); }

void setTcpOption(int fd, int option, int value) {
  ::setsockopt(fd, IPPROTO_TCP, option, &value, sizeof value);
}

} // namespace

int TApdWinsockPort::keepAliveLimit(int idleSeconds) {
  return idleSeconds <= 0 ? 0 : idleSeconds + kKeepAliveProbes * probeInterval(idleSeconds);
}

// A far end that vanished without a word (power gone, a NAT mapping dropped)
// is found by probing an idle link and by a limit on unacknowledged bytes;
// the probes also keep a carrier's NAT mapping alive.
void TApdWinsockPort::watchFarEnd(int fd) {
  const int idle = std::clamp(KeepAlive, 0, kKeepAliveMax);
  d->userTimeoutMs = keepAliveLimit(idle) * 1000;
  d->windowShut = false;
  const int on = idle > 0 ? 1 : 0;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  if (idle == 0)
    return;
  setTcpOption(fd, TCP_KEEPIDLE, idle);
  setTcpOption(fd, TCP_KEEPINTVL, probeInterval(idle));
  setTcpOption(fd, TCP_KEEPCNT, kKeepAliveProbes);
  setTcpOption(fd, TCP_USER_TIMEOUT, d->userTimeoutMs);
}

void TApdWinsockPort::openSocket() {
  // No address to reach is a host not found: the socket's error event comes
  // first, as for a name that does not resolve.
  auto hostNotFound = [this](const QString &message) {
    QPointer<TApdWinsockPort> self(this);
    emit OnWsError(WSAHOST_NOT_FOUND);
    if (self)
      throw PortError(message);
  };
  if (m_wsAddress.isEmpty())
    return hostNotFound(tr("The TCP address is empty"));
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
    if (found.isEmpty())
      return hostNotFound(tr("%1: host not found").arg(m_wsAddress));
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
  watchFarEnd(fd);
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
  d->established = true;
  d->writeNote->setEnabled(false);
  d->readNote->setEnabled(true);
  QPointer<TApdWinsockPort> self(this);
  emit OnWsConnect();
  if (self)
    pump(); // anything queued while connecting
}

void TApdWinsockPort::socketFailed(int errnoValue) {
  const int code = winsockCode(errnoValue);
  if (d->established && errnoValue == ETIMEDOUT) {
    // The far end is gone, not refused: the link ends as if it had closed.
    m_lossReason = tr("no answer from the far end for %1 s").arg(d->userTimeoutMs / 1000);
    closeLink(false);
    return;
  }
  m_lossReason = d->established ? tr("the connection broke (Winsock error %1)").arg(code)
                                : tr("Failed to connect to TCP-server");
  // The socket is dead either way; only the port's open state depends on the code.
  d->dropNotifiers();
  if (d->fd >= 0)
    ::close(d->fd);
  d->fd = -1;
  d->link = Impl::Link::TcpDead;
  // Nothing queued can go any more.
  d->out.clear();
  d->writeDead = false;
  QPointer<TApdWinsockPort> self(this);
  watchQueue();
  if (!self)
    return;
  emit OnWsError(code);
  if (!self || d->link != Impl::Link::TcpDead || !closesPort(code))
    return;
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
  // One buffer for every socket's reads (the GUI thread's): a fresh 64 KiB
  // for each read cost more than the read itself with thousands of links. The
  // bytes are copied out before delivery, which may nest a loop that reads
  // another socket.
  static QByteArray buffer(kReadChunkBytes, Qt::Uninitialized);
  const ssize_t n = ::recv(d->fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
  if (n < 0) {
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
      socketFailed(errno);
    return;
  }
  if (n == 0) {
    m_lossReason = tr("the connection was closed by the other side");
    closeLink(false); // OnWsDisconnect
    return;
  }
  const QByteArray chunk(buffer.constData(), n);
  QPointer<TApdWinsockPort> self(this);
  const int fd = d->fd;
  {
    Impl::Delivering delivering(this, *d);
    deliver(chunk);
  }
  if (!self)
    return;
  if (d->readDeferred && d->fd == fd && d->readNote) {
    d->readDeferred = false;
    d->readNote->setEnabled(true); // level-triggered: fires again for what waits
  }
  if (d->fd == fd)
    holdReading(d->readNote);
}

} // namespace qrl
