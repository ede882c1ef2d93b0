#include "comms/port.h"
#include "comms/port_impl.h"

namespace qrl {
namespace {

// A handler's error reaches the application's one catch from the event loop,
// with the delivery finished and the port reading again; never through the
// device's own signal code. The port itself may be gone by then.
void raiseLater(std::exception_ptr failure) {
  QMetaObject::invokeMethod(
      QCoreApplication::instance(), [failure] { std::rethrow_exception(failure); },
      Qt::QueuedConnection);
}

} // namespace

TApdWinsockPort::TApdWinsockPort(QObject *parent)
    : QObject(parent), m_triggers(std::make_unique<TriggerSet>()), d(std::make_unique<Impl>()) {
  connect(m_triggers.get(), &TriggerSet::triggered, this, &TApdWinsockPort::OnTrigger);
  // The trigger set is always the first consumer and cannot be detached.
  d->sinks.push_back({m_triggers.get(), d->nextSinkId++});
  d->pumpSoon.setSingleShot(true);
  d->pumpSoon.setInterval(0);
  connect(&d->pumpSoon, &QTimer::timeout, this, [this] {
    pump();
    if (d->serial && d->link == Impl::Link::Serial && d->serial->bytesAvailable() > 0)
      readSerial();
  });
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

// ---------------------------------------------------------------- closing

void TApdWinsockPort::closeLink(bool wasRequested) {
  const bool wasUp = d->link == Impl::Link::TcpUp;
  const bool endsConnection = std::exchange(d->established, false);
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
  if (self && endsConnection)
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
  const bool serial = d->serial && d->link == Impl::Link::Serial;
  if (serial)
    d->serial->flush();
  // A line with all handed over needs no later pump: one request and reply
  // after another (a YMODEM block, a camera packet) then costs no extra loop
  // wake-up each.
  if (d->out.isEmpty() &&
      (serial ? d->serial->bytesAvailable() == 0 : d->link == Impl::Link::TcpUp))
    d->pumpSoon.stop();
}

void TApdWinsockPort::schedulePump() {
  if (!d->pumpSoon.isActive())
    d->pumpSoon.start();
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
    // Straight to the device while the driver holds nothing of ours: no write
    // notifier to arm and disarm, no extra pass of the event loop per block.
    // Mark and space parity are left to the driver, which may emulate them.
    if (sp->bytesToWrite() == 0 && sp->parity() != QSerialPort::MarkParity &&
        sp->parity() != QSerialPort::SpaceParity) {
      const ssize_t n = ::write(sp->handle(), d->out.constData(), size_t(d->out.size()));
      if (n > 0)
        d->out.remove(0, n);
      if (d->out.isEmpty())
        return;
      // The rest, or an error to report, goes the driver's way.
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
  // The trigger set matches first. Before each of its handlers runs, the other
  // sinks get the bytes up to that event, so a handler that switches the
  // terminal on shows only what came after its trigger.
  QPointer<TApdWinsockPort> self(this);
  std::exception_ptr failure;
  qsizetype handed = 0;
  auto handOn = [&](qsizetype upTo) {
    if (self && upTo > handed) {
      deliverToOthers(bytes.sliced(handed, upTo - handed), failure);
      handed = upTo;
    }
  };
  try {
    m_triggers->receive(bytes, handOn);
  } catch (...) {
    failure = std::current_exception();
  }
  // A handler that failed costs the others nothing: they still get the chunk.
  handOn(bytes.size());
  if (failure)
    raiseLater(failure);
}

void TApdWinsockPort::deliverToOthers(QByteArrayView bytes, std::exception_ptr &failure) {
  // A copy of the list: sinks may attach or detach while we call them. One
  // that was detached meanwhile is skipped; one attached meanwhile starts with
  // the next bytes.
  const std::vector<Impl::Sink> snapshot = d->sinks;
  QPointer<TApdWinsockPort> self(this);
  for (const Impl::Sink &s : snapshot) {
    if (!self)
      return;
    if (s.sink == m_triggers.get() || !d->attached(s.id))
      continue;
    try {
      s.sink->receive(bytes);
    } catch (...) {
      if (!failure)
        failure = std::current_exception();
    }
  }
}

} // namespace qrl
