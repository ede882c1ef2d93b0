#include "ptyendpoint.h"

#include "connection.h"

#include <QSocketNotifier>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {
// A pty master reports no event when its slave is opened, only a hang-up while it is
// closed, so a peer is noticed by polling for the hang-up to end.
constexpr std::chrono::milliseconds kPeerPoll{25};
constexpr int kReadChunk = 4096;
} // namespace

PtyEndpoint::PtyEndpoint(const SimOptions &options, CameraPictures *pictures, QObject *parent)
    : QObject(parent), options_(options), pictures_(pictures) {
  peerPoll_.setInterval(kPeerPoll);
  connect(&peerPoll_, &QTimer::timeout, this, &PtyEndpoint::watchForPeer);
}

PtyEndpoint::~PtyEndpoint() {
  connection_.reset();
  if (master_ >= 0)
    ::close(master_);
}

bool PtyEndpoint::open() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
    error_ = QString::fromLocal8Bit(std::strerror(errno));
    return false;
  }
  const char *name = ::ptsname(master_);
  device_ = QString::fromLocal8Bit(name ? name : "");
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  // A serial line carries bytes untouched: no echo, no line discipline, no CR/LF mapping.
  termios tio{};
  if (::tcgetattr(master_, &tio) == 0) {
    ::cfmakeraw(&tio);
    ::tcsetattr(master_, TCSANOW, &tio);
  }
  reader_ = new QSocketNotifier(master_, QSocketNotifier::Read, this);
  reader_->setEnabled(false);
  connect(reader_, &QSocketNotifier::activated, this, &PtyEndpoint::readMaster);
  writer_ = new QSocketNotifier(master_, QSocketNotifier::Write, this);
  writer_->setEnabled(false);
  connect(writer_, &QSocketNotifier::activated, this, &PtyEndpoint::flush);
  peerPoll_.start();
  return true;
}

// Also polled while a hold keeps the master unread, as nothing else would notice the
// peer leave then.
void PtyEndpoint::watchForPeer() {
  pollfd p{master_, POLLIN, 0};
  if (::poll(&p, 1, 0) < 0)
    return;
  const bool hungUp = p.revents & POLLHUP;
  if (connection_) {
    if (hungUp)
      peerGone();
  } else if (!hungUp) {
    startLink();
  }
}

void PtyEndpoint::startLink() {
  peerPoll_.stop();
  dropped_ = false;
  connection_ = std::make_unique<Connection>(++links_, options_, pictures_);
  connect(connection_.get(), &Connection::output, this, &PtyEndpoint::write);
  connect(connection_.get(), &Connection::closeRequested, this, [this](bool) {
    // A pseudo-terminal cannot be hung up from this side without losing its name, so a
    // dropped link goes deaf until the peer opens the device again.
    dropped_ = true;
  });
  connect(&connection_->hold(), &ReadHold::resumed, this, &PtyEndpoint::resumeReading);
  if (connection_->hold().holding())
    holdReading();
  else
    reader_->setEnabled(true);
  connection_->open();
}

void PtyEndpoint::readMaster() {
  char buffer[kReadChunk];
  const qint64 room = connection_ ? connection_->hold().room(kReadChunk) : kReadChunk;
  if (room == 0) {
    holdReading(); // a read of nothing would look like the peer's leaving
    return;
  }
  const ssize_t n = ::read(master_, buffer, static_cast<size_t>(room));
  if (n > 0) {
    if (connection_ && !dropped_) {
      connection_->receive(QByteArray(buffer, static_cast<qsizetype>(n)));
      if (connection_->hold().holding())
        holdReading();
    }
    return;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR))
    return;
  peerGone(); // EIO: the last holder of the slave closed it
}

// Unread, the pty's buffers fill and the peer's writes block, as on a serial line whose
// receiver stopped.
void PtyEndpoint::holdReading() {
  reader_->setEnabled(false);
  peerPoll_.start();
}

void PtyEndpoint::resumeReading() {
  peerPoll_.stop();
  reader_->setEnabled(true);
}

void PtyEndpoint::write(const QByteArray &bytes) {
  if (dropped_ || !connection_)
    return;
  pending_.append(bytes);
  flush();
}

void PtyEndpoint::flush() {
  while (!pending_.isEmpty()) {
    const ssize_t n = ::write(master_, pending_.constData(), static_cast<size_t>(pending_.size()));
    if (n > 0) {
      pending_.remove(0, n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && errno == EAGAIN) {
      writer_->setEnabled(true);
      return;
    }
    pending_.clear(); // the peer went away; its loss is noticed on the read side
    break;
  }
  writer_->setEnabled(false);
}

void PtyEndpoint::peerGone() {
  reader_->setEnabled(false);
  writer_->setEnabled(false);
  pending_.clear();
  connection_.reset();
  // What a held link left unread belongs to the peer that left, not to the next one.
  char buffer[kReadChunk];
  while (::read(master_, buffer, sizeof buffer) > 0) {
  }
  peerPoll_.start();
}
