// qrl-logger-sim: plays a QRL-250 logger (and optionally its relay server) for tests and
// demos. See --help for the console commands and fault options.

#include "camerapictures.h"
#include "connection.h"
#include "fleet/epolldispatcher.h"
#include "ptyendpoint.h"
#include "simoptions.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostAddress>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>

#include <csignal>
#include <cstdio>
#include <memory>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr qint64 kHeldReadBuffer = 1024;
// One simulator may play thousands of loggers whose links all arrive at once
// (the fleet benchmark); Qt's default backlog of 50 drops most of them.
constexpr int kListenBacklog = 4096;

int signalPipe[2] = {-1, -1};

void onSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(signalPipe[0], &byte, 1);
}

// SIGINT and SIGTERM end the event loop through a socket pair, the only thing a handler
// may safely touch.
bool installSignalHandlers(QObject *owner) {
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
    return false;
  auto *notifier = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, owner);
  QObject::connect(notifier, &QSocketNotifier::activated, owner, [] {
    char byte = 0;
    [[maybe_unused]] const auto got = ::read(signalPipe[1], &byte, 1);
    QCoreApplication::quit();
  });
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  // A peer that vanishes mid-write must not kill the simulator.
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}

bool parseListen(const QString &text, QHostAddress &address, quint16 &port) {
  const qsizetype colon = text.lastIndexOf(QChar(':'));
  const QString host = colon < 0 ? QStringLiteral("127.0.0.1") : text.left(colon);
  bool ok = false;
  const uint value = text.mid(colon + 1).toUInt(&ok);
  if (!ok || value > 65535 || !address.setAddress(host))
    return false;
  port = static_cast<quint16>(value);
  return true;
}

// A held link should back up within tens of kilobytes, as a serial line does, not after
// the megabytes loopback allows. Our receive buffer alone is not enough: the sender's
// buffer is sized from the segment size we announce, which loopback makes 64 KB.
// Accepted sockets inherit both.
void shrinkHeldBuffers(int listener) {
  const int receiveBuffer = 4096;
  const int segment = 1460; // Ethernet's
  ::setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  ::setsockopt(listener, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
}

// Every accepted socket gets its own link; several may come one after another.
// With a record file, what the socket handed to the system is appended to it as
// it leaves: an abrupt close drops what was still waiting, and the record must
// not claim it was sent.
void serveSocket(QTcpSocket *socket, int id, const SimOptions &options, CameraPictures *pictures,
                 QFile *record) {
  auto *connection = new Connection(id, options, pictures, socket);
  socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
  auto waiting = std::make_shared<QByteArray>();
  QObject::connect(connection, &Connection::output, socket,
                   [socket, waiting, record](const QByteArray &bytes) {
                     if (record)
                       waiting->append(bytes);
                     socket->write(bytes);
                   });
  if (record)
    QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [waiting, record](qint64 count) {
      record->write(waiting->left(count));
      record->flush();
      waiting->remove(0, count);
    });
  QObject::connect(connection, &Connection::closeRequested, socket, [socket](bool abrupt) {
    if (abrupt)
      socket->abort();
    else
      socket->disconnectFromHost();
  });
  // Qt reads a socket eagerly into its own buffer; a small one stops reading the
  // kernel's while a hold leaves it full, so the program's side backs up.
  if (!options.line.holds.isEmpty())
    socket->setReadBufferSize(kHeldReadBuffer);
  const auto readSome = [socket, connection] {
    const qint64 room = connection->hold().room(socket->bytesAvailable());
    if (room > 0)
      connection->receive(socket->read(room));
  };
  QObject::connect(socket, &QTcpSocket::readyRead, connection, readSome);
  QObject::connect(&connection->hold(), &ReadHold::resumed, connection, readSome);
  QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
  connection->open();
}

} // namespace

int main(int argc, char *argv[]) {
  // One process may stand in for thousands of loggers: Qt's own loop would
  // look at every socket on each pass.
  QCoreApplication::setEventDispatcher(new qrl::EpollDispatcher);
  QCoreApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("qrl-logger-sim"));

  SimOptions options;
  int exitCode = 0;
  if (!parseSimOptions(QCoreApplication::arguments(), options, exitCode))
    return exitCode;
  if (!installSignalHandlers(&app)) {
    std::fprintf(stderr, "qrl-logger-sim: cannot install signal handlers\n");
    return 1;
  }

  CameraPictures pictures(options.cameraJpeg);

  QFile record(options.recordPath);
  if (!options.recordPath.isEmpty() && !record.open(QIODevice::WriteOnly | QIODevice::Append)) {
    std::fprintf(stderr, "qrl-logger-sim: cannot open %s: %s\n", qPrintable(options.recordPath),
                 qPrintable(record.errorString()));
    return 1;
  }

  QTcpServer server;
  int links = 0;
  if (!options.listen.isEmpty()) {
    QHostAddress address;
    quint16 port = 0;
    if (!parseListen(options.listen, address, port)) {
      std::fprintf(stderr, "qrl-logger-sim: bad --listen value %s\n", qPrintable(options.listen));
      return 2;
    }
    server.setListenBacklogSize(kListenBacklog);
    if (!server.listen(address, port)) {
      std::fprintf(stderr, "qrl-logger-sim: cannot listen on %s: %s\n", qPrintable(options.listen),
                   qPrintable(server.errorString()));
      return 1;
    }
    if (!options.line.holds.isEmpty())
      shrinkHeldBuffers(int(server.socketDescriptor()));
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&] {
      while (QTcpSocket *socket = server.nextPendingConnection())
        serveSocket(socket, ++links, options, &pictures, record.isOpen() ? &record : nullptr);
    });
    std::printf("listening %s:%u\n", qPrintable(server.serverAddress().toString()),
                server.serverPort());
    std::fflush(stdout);
  }

  PtyEndpoint pty(options, &pictures);
  if (options.pty) {
    if (!pty.open()) {
      std::fprintf(stderr, "qrl-logger-sim: cannot create a pseudo-terminal: %s\n",
                   qPrintable(pty.errorText()));
      return 1;
    }
    std::printf("pty %s\n", qPrintable(pty.deviceName()));
    std::fflush(stdout);
  }

  const int result = QCoreApplication::exec();
  server.close();
  return result;
}
