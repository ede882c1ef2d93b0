#pragma once

// Shared by the port's serial, socket and common parts; not for other users.

#include "comms/port.h"
#include "comms/porterror.h"
#include "platform/comnames.h"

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
#include <netdb.h>
#include <netinet/in.h>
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
constexpr std::chrono::milliseconds kRtsPoll{1};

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
  QSocketNotifier *writeNote = nullptr;
  QString peer; // "host:port", for messages
  // The connection came up and its end has not been reported yet: whatever
  // ends it (the peer, an error, our close) raises OnWsDisconnect once.
  bool established = false;

  QByteArray out; // queued output not yet handed to the device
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

  bool attached(quint64 id) const {
    return std::any_of(sinks.begin(), sinks.end(), [id](const Sink &s) { return s.id == id; });
  }
  bool tcp() const { return link == Link::TcpConnecting || link == Link::TcpUp; }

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
