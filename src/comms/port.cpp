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
  d->readHold.setSingleShot(true);
  d->readHold.setInterval(kReadHold);
  connect(&d->readHold, &QTimer::timeout, this, [this] { d->endReadHold(); });
  d->rtsRelease.setInterval(kRtsPoll);
  connect(&d->rtsRelease, &QTimer::timeout, this, [this] {
    QSerialPort *sp = d->serial;
    if (!sp) {
      d->rtsRelease.stop();
      return;
    }
    if (d->queued() > 0)
      return;
    d->rtsRelease.stop();
    sp->setRequestToSend(false);
  });
  connect(&d->queueWatch, &QTimer::timeout, this, &TApdWinsockPort::watchQueue);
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
  m_lossReason.clear();
  if (deviceLayer == DeviceLayer::dlWin32)
    openSerial();
  else
    openSocket();
}

// ---------------------------------------------------------------- closing

void TApdWinsockPort::closeLink(bool wasRequested) {
  const bool wasUp = d->link == Impl::Link::TcpUp;
  const bool endsConnection = std::exchange(d->established, false);
  if (wasRequested)
    drainBeforeClose();
  if (QSerialPort *sp = d->serial) {
    sp->disconnect(this);
    d->rtsRelease.stop();
    // What a held line kept would hold close() until it had gone. Only then:
    // on a pty, flushing also drops bytes the other side has not read yet.
    if (d->queued() > 0)
      sp->clear(QSerialPort::Output);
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
  d->writeDead = false;
  d->readDeferred = false;
  m_triggers->setPortOpen(false);
  QPointer<TApdWinsockPort> self(this);
  watchQueue(); // a held line is held no more
  if (!self)
    return;
  emit portClosed();
  if (self && endsConnection)
    emit OnWsDisconnect();
}

// ---------------------------------------------------------------- output

void TApdWinsockPort::queue(const char *data, int count) {
  append(data, count);
  schedulePump();
}

void TApdWinsockPort::append(const char *data, int count) {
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
}

void TApdWinsockPort::PutChar(char byte) { queue(&byte, 1); }

void TApdWinsockPort::PutString(const QByteArray &text) {
  queue(text.constData(), int(text.size()));
}

void TApdWinsockPort::PutBlock(const char *data, int count) { queue(data, count); }

void TApdWinsockPort::PutBlockNow(const char *data, int count) {
  append(data, count);
  pump();
}

int TApdWinsockPort::GetOutBuffFree() const {
  // What the serial driver holds still counts, so the buffer stays 8192 bytes
  // however the work is split. A socket's kernel buffer does not: on a relay
  // far away it holds a good transfer's bytes in flight.
  qint64 used = d->out.size();
  if (d->link == Impl::Link::Serial)
    used += d->kernelQueued();
  return int(std::max<qint64>(0, kBufferBytes - used));
}

qint64 TApdWinsockPort::FlushOutBuffer() {
  qint64 dropped = d->out.size();
  d->out.clear();
  if (d->serial && d->link == Impl::Link::Serial) {
    dropped += d->kernelQueued();
    d->serial->clear(QSerialPort::Output);
  }
  // Nothing is left to write: a notifier left on fires on every loop pass. A
  // socket still connecting needs its own to learn the outcome.
  if (d->writeNote && d->link != Impl::Link::TcpConnecting)
    d->writeNote->setEnabled(false);
  watchQueue();
  return dropped;
}

void TApdWinsockPort::FlushIfHeld() {
  if (isOpen() && stalledFor() >= scaled(kHeldAfter))
    FlushOutBuffer();
}

void TApdWinsockPort::ProcessCommunications() {
  pump();
  const bool serial = d->serial && d->link == Impl::Link::Serial;
  // A line with all handed over needs no later pump: one request and reply
  // after another (a YMODEM block, a camera packet) then costs no extra loop
  // wake-up each.
  if (d->out.isEmpty() &&
      (serial ? d->serial->bytesAvailable() == 0 : d->link == Impl::Link::TcpUp))
    d->pumpSoon.stop();
}

qint64 TApdWinsockPort::queuedBytes() const { return d->queued(); }

bool TApdWinsockPort::waitsForRoom() const { return d->writeNote && d->writeNote->isEnabled(); }

std::chrono::milliseconds TApdWinsockPort::stalledFor() const {
  if (d->noteQueue() == 0)
    return {};
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               d->lastMove);
}

// Looks at the queue while bytes wait, and says when the line holds them and
// when it lets go.
void TApdWinsockPort::watchQueue() {
  const qint64 waiting = isOpen() ? d->noteQueue() : 0;
  d->guardShutWindow();
  if (waiting == 0)
    d->queueWatch.stop();
  else if (!d->queueWatch.isActive())
    d->queueWatch.start(scaled(kQueueWatch));
  const bool stalled = std::chrono::steady_clock::now() - d->lastMove >= scaled(kHeldAfter);
  const qint64 held = waiting > 0 && stalled ? waiting : 0;
  if (held != d->heldReported) {
    d->heldReported = held;
    emit lineHeld(held);
  }
}

// What is queued goes while the line moves, for kCloseDrain at most.
void TApdWinsockPort::drainBeforeClose() {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + kCloseDrain;
  while (!d->writeDead) {
    pump();
    const int handle = d->descriptor();
    // A socket's kernel still sends what it holds after the close; waiting for
    // the peer's acknowledgement would only spin here.
    const qint64 left = d->link == Impl::Link::Serial ? d->noteQueue() : qint64(d->out.size());
    if (handle < 0 || left == 0 || clock::now() >= deadline ||
        clock::now() - d->lastMove >= kCloseStall)
      return;
    pollfd p{handle, POLLOUT, 0};
    ::poll(&p, 1, 10);
  }
}

void TApdWinsockPort::schedulePump() {
  if (!d->pumpSoon.isActive())
    d->pumpSoon.start();
}

// Hands queued output to the device or socket without waiting. A full line
// leaves the rest queued, in order, until the write notifier says there is
// room again. A failed write is reported from the event loop, never from
// inside the caller that queued the bytes: its handler may close the port.
void TApdWinsockPort::pump() {
  if (d->out.isEmpty() || d->writeDead)
    return;
  const bool serial = d->link == Impl::Link::Serial && d->serial;
  if (!serial && d->link != Impl::Link::TcpUp)
    return; // still connecting: sent once the connection is up
  if (serial && d->rs485 == Rs485Keying::RtsAroundWrites) {
    d->rtsRelease.stop();
    d->serial->setRequestToSend(true);
    d->rtsRelease.start();
  }
  const int handle = d->descriptor();
  int err = 0;
  while (!d->out.isEmpty()) {
    const ssize_t n = serial ? ::write(handle, d->out.constData(), size_t(d->out.size()))
                             : ::send(handle, d->out.constData(), size_t(d->out.size()),
                                      MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      d->out.remove(0, n);
      d->lastMove = std::chrono::steady_clock::now();
      continue;
    }
    err = n < 0 ? errno : EAGAIN;
    if (err != EINTR)
      break;
  }
  if (d->out.isEmpty() || transient(err)) {
    if (d->writeNote)
      d->writeNote->setEnabled(!d->out.isEmpty());
    // While the watch ticks it looks at the kernel's queue itself: a look per
    // write would cost a system call a block. A held line that moves is said at once.
    if (!d->queueWatch.isActive() || d->heldReported != 0)
      watchQueue();
    return;
  }
  d->writeDead = true;
  if (d->writeNote)
    d->writeNote->setEnabled(false);
  const int link = int(d->link);
  QTimer::singleShot(0, this, [this, link, handle, err] {
    if (int(d->link) != link || d->descriptor() != handle)
      return; // closed or reopened meanwhile
    if (d->link == Impl::Link::Serial)
      serialLost();
    else
      socketFailed(err);
  });
}

// ---------------------------------------------------------------- fan-out

void TApdWinsockPort::attach(ByteSink *sink) {
  if (!sink || std::any_of(d->sinks.begin(), d->sinks.end(),
                           [sink](const Impl::Sink &s) { return s.sink == sink; }))
    return;
  d->sinks.push_back({sink, d->nextSinkId++});
  if (!sink->mayReceiveLate())
    d->endReadHold();
}

// After a read, the line rests a moment, so that the next read takes what came
// meanwhile in one piece. Not while any sink answers the logger; the first
// bytes after a quiet spell come at once.
void TApdWinsockPort::holdReading(QSocketNotifier *note) {
  if (!note || !note->isEnabled() ||
      !std::all_of(d->sinks.begin(), d->sinks.end(),
                   [](const Impl::Sink &s) { return s.sink->mayReceiveLate(); }))
    return;
  note->setEnabled(false);
  d->heldNote = note;
  if (!d->readHold.isActive())
    d->readHold.start();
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
