#pragma once

// Shared by the port's serial, socket and common parts; not for other users.

#include "comms/port.h"
#include "comms/porterror.h"
#include "platform/comnames.h"
#include "platform/ticks.h"

#include <QCoreApplication>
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
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <vector>

namespace qrl::portdetail {

// What one delivery hands the sinks at most. It also caps the serial driver's
// read buffer, so a flooding peer is held back by the kernel, not by our memory.
constexpr int kReadChunkBytes = 64 * 1024;
// While every sink may take bytes late, a flowing line is read at most this
// often: the driver hands on a few bytes at a time, and a wake-up for each
// piece cost more than drawing them. A 115200-baud line fills a repaint's
// 200 bytes in about this time.
constexpr std::chrono::milliseconds kReadHold{20};
constexpr std::chrono::milliseconds kRtsPoll{1};
// How often a waiting queue is looked at for movement.
constexpr std::chrono::milliseconds kQueueWatch{250};
// Closing gives up on a queue that has not moved for this long.
constexpr std::chrono::milliseconds kCloseStall{200};

// A write that cannot go on now but may later; anything else means the
// device or connection is gone.
inline bool transient(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

inline int winsockCode(int err) {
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

inline bool closesPort(int code) {
  return code == WSAENETRESET || code == WSAECONNABORTED || code == WSAECONNRESET ||
         code == WSAECONNREFUSED;
}

inline QString groupHint(const QString &device) {
  const QString group = QFileInfo(device).group();
  return group.isEmpty() ? QString()
                         : QStringLiteral(" (the device belongs to group \"%1\")").arg(group);
}

} // namespace qrl::portdetail

namespace qrl {
using namespace portdetail;

struct TApdWinsockPort::Impl {
  enum class Link { Closed, Serial, TcpConnecting, TcpUp, TcpDead };
  Link link = Link::Closed;

  QPointer<QSerialPort> serial;
  Rs485Keying rs485 = Rs485Keying::None;
  QTimer rtsRelease;

  int fd = -1;
  QSocketNotifier *readNote = nullptr;
  // Socket: connect done or room to send. Serial: room to write.
  QSocketNotifier *writeNote = nullptr;
  QString peer;          // "host:port", for messages
  int userTimeoutMs = 0; // 0: the link is not watched
  bool windowShut = false;
  // The connection came up and its end has not been reported yet: whatever
  // ends it (the peer, an error, our close) raises OnWsDisconnect once.
  bool established = false;

  QByteArray out; // queued output not yet handed to the device
  // A write failed for good; the loss is being reported.
  bool writeDead = false;

  // Movement of the queue: when it last shrank or emptied, and whether the
  // line has been reported held.
  QTimer queueWatch;
  std::chrono::steady_clock::time_point lastMove;
  qint64 lastQueued = 0;
  qint64 heldReported = 0;
  // Sends what PutBlock queued without ProcessCommunications; a timer, not a
  // posted call, so that ProcessCommunications can take it back.
  QTimer pumpSoon;

  struct Sink {
    ByteSink *sink;
    quint64 id;
  };
  std::vector<Sink> sinks;
  quint64 nextSinkId = 1;
  bool delivering = false;
  bool readDeferred = false;

  // The read notifier resting after a read (see kReadHold), until readHold ends.
  QTimer readHold;
  QPointer<QSocketNotifier> heldNote;
  void endReadHold() {
    readHold.stop();
    if (QSocketNotifier *n = std::exchange(heldNote, nullptr))
      n->setEnabled(true); // level-triggered: fires at once for what waits
  }
  // QSerialPort reads through a notifier of its own, a child of the device.
  QSocketNotifier *serialReadNote() const {
    if (!serial)
      return nullptr;
    for (QSocketNotifier *n : serial->findChildren<QSocketNotifier *>(Qt::FindDirectChildrenOnly))
      if (n->type() == QSocketNotifier::Read && n->socket() == serial->handle())
        return n;
    return nullptr;
  }

  bool attached(quint64 id) const {
    return std::any_of(sinks.begin(), sinks.end(), [id](const Sink &s) { return s.id == id; });
  }
  bool tcp() const { return link == Link::TcpConnecting || link == Link::TcpUp; }
  int descriptor() const {
    if (link == Link::Serial && serial)
      return serial->handle();
    return link == Link::TcpUp ? fd : -1;
  }

  // What the driver (TIOCOUTQ) or the socket (SIOCOUTQ: sent but not yet
  // acknowledged, or not sent) holds of ours.
  qint64 kernelQueued() const {
    const int handle = descriptor();
    int queued = 0;
    if (handle < 0 || ::ioctl(handle, link == Link::Serial ? TIOCOUTQ : SIOCOUTQ, &queued) != 0)
      return 0;
    return std::max(queued, 0);
  }
  qint64 queued() const { return out.size() + kernelQueued(); }

  // A far end that shut its receive window still answers the window probes,
  // yet Linux ends the link after the user timeout all the same. Such a line
  // is held, not lost: the timeout is lifted while the window stays shut
  // (bytes wait in the socket, none of them in flight).
  void guardShutWindow() {
    if (link != Link::TcpUp || userTimeoutMs == 0)
      return;
    tcp_info info{};
    socklen_t len = sizeof info;
    const bool shut = kernelQueued() > 0 &&
                      ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
                      info.tcpi_unacked == 0;
    if (shut == std::exchange(windowShut, shut))
      return;
    const int ms = shut ? 0 : userTimeoutMs;
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &ms, sizeof ms);
  }

  // Notes movement: a queue that shrank or emptied moved now.
  qint64 noteQueue() {
    const qint64 now = queued();
    if (now == 0 || now < lastQueued || lastQueued == 0)
      lastMove = std::chrono::steady_clock::now();
    lastQueued = now;
    return now;
  }

  // Marks a delivery; cleared however it ends, so no error leaves the port deaf.
  // A handler may destroy the port: then there is nothing left to clear.
  struct Delivering {
    Delivering(QObject *port, Impl &impl) : owner(port), flag(impl.delivering) { flag = true; }
    ~Delivering() {
      if (owner)
        flag = false;
    }
    QPointer<QObject> owner;
    bool &flag;
  };

  void dropNotifiers() {
    readHold.stop();
    heldNote = nullptr;
    // We may be inside one of their activations: disable now, delete later.
    for (QSocketNotifier *n : {readNote, writeNote})
      if (n) {
        n->setEnabled(false);
        n->deleteLater();
      }
    readNote = writeNote = nullptr;
  }
};

} // namespace qrl
