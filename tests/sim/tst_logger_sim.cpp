// Protocol tests of qrl-logger-sim: each test starts the simulator on loopback, speaks to it
// as the terminal program would, and ends it again.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int kWaitMs = 5000;
constexpr int kQuietMs = 700;
constexpr int kBlockBytes = 1029;
const QByteArray kAck("\x01\x06\x04", 3);
const QByteArray kNak("\x01\x15\x04", 3);
const QByteArray kFirmwareRequest("\x01\xA5\x04", 3);
const QByteArray kConfigRequest("\x01\xA3\x04", 3);
const QByteArray kCameraRequest("\x01\x81\x04", 3);

QString simPath() {
  return QDir(qEnvironmentVariable("QRL_BUILD_DIR", QCoreApplication::applicationDirPath()))
      .filePath(QStringLiteral("qrl-logger-sim"));
}

QByteArray le16(unsigned value) {
  QByteArray out;
  out.append(static_cast<char>(value & 0xFF));
  out.append(static_cast<char>((value >> 8) & 0xFF));
  return out;
}

unsigned readLe(const QByteArray &bytes, int at, int count) {
  unsigned value = 0;
  for (int i = count - 1; i >= 0; --i)
    value = (value << 8) | static_cast<unsigned char>(bytes.at(at + i));
  return value;
}

// One simulator process, ended when the test ends.
class Sim {
public:
  ~Sim() { stop(); }

  // Starts with the arguments given; a TCP listener on a free loopback port unless the
  // arguments choose --pty alone. Returns the first line of stdout.
  bool start(QStringList arguments, bool tcp = true) {
    if (tcp)
      arguments << "--listen"
                << "127.0.0.1:0";
    process.setProgram(simPath());
    process.setArguments(arguments);
    QElapsedTimer clock;
    clock.start();
    process.start();
    if (!process.waitForStarted(kWaitMs))
      return false;
    while (!process.canReadLine() && clock.elapsed() < kWaitMs)
      process.waitForReadyRead(100);
    firstLine = QString::fromLatin1(process.readLine()).trimmed();
    startMs = clock.elapsed();
    if (tcp) {
      if (!firstLine.startsWith("listening 127.0.0.1:"))
        return false;
      port = static_cast<quint16>(firstLine.section(':', -1).toUInt());
    }
    return !firstLine.isEmpty();
  }

  // Ends the process by SIGTERM; true when it stopped by itself with exit code 0.
  bool stop() {
    if (process.state() == QProcess::NotRunning)
      return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    process.terminate();
    if (!process.waitForFinished(kWaitMs)) {
      process.kill();
      process.waitForFinished(kWaitMs);
      return false;
    }
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
  }

  QProcess process;
  QString firstLine;
  quint16 port = 0;
  qint64 startMs = 0;
};

// The program's side of a TCP link: everything received is kept until a test takes it.
class Client {
public:
  bool connectTo(quint16 port) {
    socket.connectToHost(QHostAddress::LocalHost, port);
    return socket.waitForConnected(kWaitMs);
  }

  void send(const QByteArray &bytes) {
    socket.write(bytes);
    socket.flush();
  }

  // Consumes everything up to and including needle.
  bool waitFor(const QByteArray &needle, int ms = kWaitMs) {
    QElapsedTimer clock;
    clock.start();
    for (;;) {
      const qsizetype at = buffer.indexOf(needle);
      if (at >= 0) {
        buffer.remove(0, at + needle.size());
        return true;
      }
      if (!pump(ms - clock.elapsed()))
        return false;
    }
  }

  // Exactly n bytes, starting with the first byte not yet taken.
  QByteArray take(qsizetype n, int ms = kWaitMs) {
    QElapsedTimer clock;
    clock.start();
    while (buffer.size() < n) {
      if (!pump(ms - clock.elapsed()))
        return {};
    }
    const QByteArray out = buffer.left(n);
    buffer.remove(0, n);
    return out;
  }

  // True when nothing at all arrives for ms.
  bool quietFor(int ms) {
    buffer += socket.readAll();
    const qsizetype before = buffer.size();
    QTest::qWait(ms);
    buffer += socket.readAll();
    return buffer.size() == before;
  }

  bool closedByPeer(int ms = kWaitMs) {
    return socket.state() == QAbstractSocket::UnconnectedState || socket.waitForDisconnected(ms);
  }

  QTcpSocket socket;
  QByteArray buffer;

private:
  bool pump(qint64 ms) {
    if (ms <= 0)
      return false;
    if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(static_cast<int>(ms)))
      return false;
    buffer += socket.readAll();
    return true;
  }
};

// The program's side of a link as a plain non-blocking descriptor, so a test sees what
// the system does with its writes: a pty slave in raw mode (without IXON, so XON and
// XOFF stay bytes) or a loopback TCP socket.
class RawPeer {
public:
  RawPeer() = default;
  RawPeer(const RawPeer &) = delete;
  RawPeer &operator=(const RawPeer &) = delete;
  ~RawPeer() { close(); }

  bool openPty(const QByteArray &device) {
    fd = ::open(device.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios tio{};
    if (fd < 0 || ::tcgetattr(fd, &tio) != 0)
      return false;
    ::cfmakeraw(&tio);
    return ::tcsetattr(fd, TCSANOW, &tio) == 0;
  }

  bool connectTo(quint16 port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address))
      return false;
    return ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
  }

  void close() {
    if (fd >= 0)
      ::close(fd);
    fd = -1;
  }

  // As much of bytes as the system takes now, up to where a write would block.
  qsizetype write(const QByteArray &bytes) {
    qsizetype at = 0;
    while (at < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.constData() + at, static_cast<size_t>(bytes.size() - at));
      if (n <= 0)
        break;
      at += n;
    }
    return at;
  }

  bool waitWritable(int ms) {
    pollfd p{fd, POLLOUT, 0};
    return ::poll(&p, 1, ms) > 0 && (p.revents & POLLOUT);
  }

  // Everything up to and including needle; empty when it does not come within ms.
  QByteArray readUntil(const QByteArray &needle, int ms = kWaitMs) {
    QElapsedTimer clock;
    clock.start();
    for (;;) {
      const qsizetype at = buffer.indexOf(needle);
      if (at >= 0) {
        const QByteArray out = buffer.left(at + needle.size());
        buffer.remove(0, out.size());
        return out;
      }
      if (!pump(ms - clock.elapsed()))
        return {};
    }
  }

  bool waitFor(const QByteArray &needle, int ms = kWaitMs) {
    return !readUntil(needle, ms).isEmpty();
  }

  // Keeps whatever arrives within ms.
  void readFor(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (pump(ms - clock.elapsed())) {
    }
  }

  int fd = -1;
  QByteArray buffer;

private:
  bool pump(qint64 ms) {
    pollfd p{fd, POLLIN, 0};
    if (ms <= 0 || ::poll(&p, 1, static_cast<int>(ms)) <= 0)
      return false;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0)
      return false;
    buffer.append(chunk, n);
    return true;
  }
};

// Starts a simulator serving a pty or a TCP listener and joins it as the program.
bool startAndJoin(Sim &sim, RawPeer &peer, bool pty, const QStringList &arguments) {
  if (!pty)
    return sim.start(arguments) && peer.connectTo(sim.port);
  return sim.start(arguments + QStringList{"--pty"}, false) && sim.firstLine.startsWith("pty ") &&
         peer.openPty(sim.firstLine.mid(4).toLocal8Bit());
}

// Bytes of every value, 0x11 and 0x13 among them.
QByteArray everyByte(int size) {
  QByteArray out(size, '\0');
  for (int i = 0; i < size; ++i)
    out[i] = static_cast<char>(i * 7);
  return out;
}

QByteArray firmwareUpload(const QByteArray &body) {
  return kFirmwareRequest +
         QStringLiteral("FILENAME=fw.bin&FILESIZE=%1\r\n").arg(body.size()).toLatin1() + body;
}

QByteArray readFile(const QString &path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray takePictureCommand(char code) {
  return QByteArray("UH", 2) + '\0' + code + le16(480) + '#';
}

QByteArray packetRequest(unsigned number) {
  return QByteArray("UE", 2) + '\0' + le16(number) + '#';
}

// Plays the camera download as the program does; returns the reassembled picture.
QByteArray downloadPicture(Client &client, char code) {
  client.send(kCameraRequest);
  if (!client.waitFor(kAck))
    return {};
  client.send(takePictureCommand(code));
  if (!client.waitFor("UR"))
    return {};
  const QByteArray size = client.take(8);
  if (size.size() != 8)
    return {};
  const unsigned total = readLe(size, 1, 4);
  const unsigned count = readLe(size, 5, 2);
  if (count != (total + 479) / 480)
    return {};
  QByteArray picture;
  for (unsigned n = 1; n <= count; ++n) {
    client.send(packetRequest(n));
    const int payload = static_cast<int>(std::min<unsigned>(480, total - picture.size()));
    const QByteArray packet = client.take(payload + 9);
    if (!packet.startsWith("UF"))
      return {};
    picture += packet.mid(7, payload);
  }
  return picture;
}

// Width and height from the first baseline or progressive frame header.
QSize jpegSize(const QByteArray &jpeg) {
  for (qsizetype i = 2; i + 9 < jpeg.size();) {
    if (static_cast<unsigned char>(jpeg.at(i)) != 0xFF)
      return {};
    const auto marker = static_cast<unsigned char>(jpeg.at(i + 1));
    const int length = static_cast<int>(static_cast<unsigned char>(jpeg.at(i + 2)) << 8 |
                                        static_cast<unsigned char>(jpeg.at(i + 3)));
    if (marker == 0xC0 || marker == 0xC2) {
      const int h = static_cast<unsigned char>(jpeg.at(i + 5)) << 8 |
                    static_cast<unsigned char>(jpeg.at(i + 6));
      const int w = static_cast<unsigned char>(jpeg.at(i + 7)) << 8 |
                    static_cast<unsigned char>(jpeg.at(i + 8));
      return {w, h};
    }
    i += 2 + length;
  }
  return {};
}

QByteArray linkCommand(const QString &sn, const QString &user, const QString &password) {
  return QStringLiteral("MODULE=QRL-250&INT=3600&SN=%1&CMD=2&USR=\"%2\"&PSW=\"%3\"\r")
      .arg(sn, user, password)
      .toLatin1();
}

} // namespace

class TestLoggerSim : public QObject {
  Q_OBJECT

private slots:
  void initTestCase();
  void bannerAndSerialNumber();
  void modeSwitching();
  void maintenanceTransfer_data();
  void maintenanceTransfer();
  void faults_data();
  void faults();
  void cameraFixturePicture();
  void cameraGeneratedPicture_data();
  void cameraGeneratedPicture();
  void cameraSilentPacket();
  void relay_data();
  void relay();
  void relayOrder_data();
  void relayOrder();
  void dropAndReconnect();
  void silentStatusAndRecord();
  void pseudoTerminal();
  void ymodem_data();
  void ymodem();
  void lineShape();
  void relayLatency();
  void hold_data();
  void hold();
  void holdEndsWithThePeer();
  void xoff_data();
  void xoff();
  void badLineShape_data();
  void badLineShape();
  void rxBufferLosesWhatItCannotHold();
  void readingsWhileRunning();
};

void TestLoggerSim::initTestCase() { QVERIFY2(QFile::exists(simPath()), qPrintable(simPath())); }

void TestLoggerSim::bannerAndSerialNumber() {
  Sim sim;
  QVERIFY(sim.start({"--sn", "A1234", "--version", "1.9", "--build", "42"}));
  qInfo("listening after %lld ms", sim.startMs);
  QVERIFY(sim.startMs < 1000);
  Client client;
  QVERIFY(client.connectTo(sim.port));
  QVERIFY(client.waitFor("Logger Version 1.9 Build 42\r\n"));
  QVERIFY(client.waitFor("SN=A1234\r"));
  QVERIFY(client.waitFor("Running\r\n"));
  client.send("\r"); // a CR alone brings the banner back
  QVERIFY(client.waitFor("Logger Version 1.9 Build 42"));
  QVERIFY(client.waitFor("SN=A1234\r"));
  QVERIFY(sim.stop());
}

void TestLoggerSim::modeSwitching() {
  Sim sim;
  QVERIFY(sim.start({"--menu"}));
  Client client;
  QVERIFY(client.connectTo(sim.port));
  QVERIFY(client.waitFor("SN=4711\r"));
  QVERIFY(client.waitFor("[0]"));
  QVERIFY(!client.buffer.contains("Running"));
  client.send("0");
  QVERIFY(client.waitFor("0")); // echoed
  client.send("\r");
  QVERIFY(client.waitFor("Running\r\n"));
  client.send("menu\r");
  QVERIFY(client.waitFor("menu\r\n"));
  QVERIFY(client.waitFor("[0]"));
  client.send("0\r");
  QVERIFY(client.waitFor("Running"));
  QVERIFY(!client.buffer.contains("[0]"));
}

void TestLoggerSim::maintenanceTransfer_data() {
  QTest::addColumn<QByteArray>("request");
  QTest::addColumn<QString>("fileName");
  QTest::addColumn<int>("size");
  QTest::addColumn<QString>("storedAs");
  QTest::newRow("firmware") << kFirmwareRequest << "qrl250_1.9.bin" << 3000 << "qrl250_1.9.bin";
  QTest::newRow("configuration, two whole blocks")
      << kConfigRequest << "LOGGER_4711.cfg" << 2 * kBlockBytes << "LOGGER_4711.cfg";
  QTest::newRow("empty file") << kConfigRequest << "LOGGER_4711.cfg" << 0 << "LOGGER_4711.cfg";
  QTest::newRow("path climbing out")
      << kFirmwareRequest << "../../escape.bin" << 1028 << "escape.bin";
  QTest::newRow("windows path") << kFirmwareRequest << "C:\\fw\\new.bin" << 100 << "new.bin";
}

void TestLoggerSim::maintenanceTransfer() {
  QFETCH(QByteArray, request);
  QFETCH(QString, fileName);
  QFETCH(int, size);
  QFETCH(QString, storedAs);
  QTemporaryDir root;
  const QString store = root.filePath("a/b/store");
  Sim sim;
  QVERIFY(sim.start({"--store", store}));
  Client client;
  QVERIFY(client.connectTo(sim.port));
  QVERIFY(client.waitFor("Running\r\n"));

  QByteArray body(size, '\0');
  QRandomGenerator rng(size);
  for (char &b : body)
    b = static_cast<char>(rng.bounded(256));
  client.send(request);
  QVERIFY(client.waitFor(kAck));
  client.send(QStringLiteral("FILENAME=%1&FILESIZE=%2\r\n").arg(fileName).arg(size).toUtf8());
  for (qsizetype at = 0; at < body.size(); at += kBlockBytes)
    client.send(body.mid(at, kBlockBytes));
  QVERIFY(client.waitFor(kAck));

  QFile stored(QDir(store).filePath(storedAs));
  QVERIFY2(stored.open(QIODevice::ReadOnly), qPrintable(stored.fileName()));
  QCOMPARE(stored.readAll(), body);
  QCOMPARE(QDir(store).entryList(QDir::Files).size(), 1);
  QVERIFY(!QFile::exists(root.filePath("a/escape.bin")));
  QVERIFY(!QFile::exists(root.filePath("escape.bin")));

  client.send("\r"); // back at the console afterwards
  QVERIFY(client.waitFor("SN=4711\r"));
}

void TestLoggerSim::faults_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::addColumn<QByteArray>("request");
  QTest::addColumn<bool>("requestAnswered");
  QTest::addColumn<QByteArray>("finalReply"); // empty: none expected
  QTest::addColumn<bool>("stored");
  QTest::newRow("--nak request") << QStringList{"--nak", "request"} << kFirmwareRequest << true
                                 << QByteArray() << false;
  QTest::newRow("--silent request")
      << QStringList{"--silent", "request"} << kConfigRequest << false << QByteArray() << false;
  QTest::newRow("--nak file") << QStringList{"--nak", "file"} << kFirmwareRequest << true << kNak
                              << false;
  QTest::newRow("--silent final") << QStringList{"--silent", "final"} << kFirmwareRequest << true
                                  << QByteArray() << true;
  QTest::newRow("--garble") << QStringList{"--garble"} << kFirmwareRequest << true << kAck << true;
}

void TestLoggerSim::faults() {
  QFETCH(QStringList, arguments);
  QFETCH(QByteArray, request);
  QFETCH(bool, requestAnswered);
  QFETCH(QByteArray, finalReply);
  QFETCH(bool, stored);
  QTemporaryDir store;
  Sim sim;
  QVERIFY(sim.start(arguments + QStringList{"--store", store.path()}));
  Client client;
  QVERIFY(client.connectTo(sim.port));
  QVERIFY(client.waitFor("SN=4711\r"));
  QVERIFY(client.waitFor("Running"));
  client.send(request);
  if (!requestAnswered) {
    QVERIFY(client.quietFor(kQuietMs));
    return;
  }
  const bool refused = arguments.contains("request");
  QVERIFY(client.waitFor(refused ? kNak : kAck));
  if (refused)
    return;
  const QByteArray body(1500, 'x');
  client.send("FILENAME=fw.bin&FILESIZE=1500\r\n" + body);
  if (finalReply.isEmpty())
    QVERIFY(client.quietFor(kQuietMs));
  else
    QVERIFY(client.waitFor(finalReply));
  QCOMPARE(QFile::exists(store.filePath("fw.bin")), stored);
}

void TestLoggerSim::cameraFixturePicture() {
  QTemporaryDir dir;
  QByteArray jpeg("\xFF\xD8\xFF\xE0", 4);
  QRandomGenerator rng(7);
  while (jpeg.size() < 1998)
    jpeg.append(static_cast<char>(rng.bounded(256)));
  jpeg.append("\xFF\xD9", 2);
  QFile fixture(dir.filePath("fixture.jpg"));
  QVERIFY(fixture.open(QIODevice::WriteOnly));
  fixture.write(jpeg);
  fixture.close();

  Sim sim;
  QVERIFY(sim.start({"--camera-jpeg", fixture.fileName()}));
  Client client;
  QVERIFY(client.connectTo(sim.port));
  QVERIFY(client.waitFor("Running\r\n"));
  QCOMPARE(downloadPicture(client, '2'), jpeg);
  // A second shot in the same pass-through, then SUB and CR give the console back.
  client.send(takePictureCommand('1'));
  QVERIFY(client.waitFor("UR"));
  client.send("\x1A\r");
  QVERIFY(client.waitFor("SN=4711\r"));
}

void TestLoggerSim::cameraGeneratedPicture_data() {
  QTest::addColumn<char>("code");
  QTest::addColumn<QSize>("resolution");
  QTest::newRow("128") << '1' << QSize(160, 128);
  QTest::newRow("240") << '2' << QSize(320, 240);
  QTest::newRow("480") << '3' << QSize(640, 480);
  QTest::newRow("1024") << '4' << QSize(1280, 1024);
}

void TestLoggerSim::cameraGeneratedPicture() {
  QFETCH(char, code);
  QFETCH(QSize, resolution);
  Sim sim;
  QVERIFY(sim.start({}));
  Client client;
  QVERIFY(client.connectTo(sim.port));
  QVERIFY(client.waitFor("Running\r\n"));
  const QByteArray jpeg = downloadPicture(client, code);
  QVERIFY(jpeg.startsWith("\xFF\xD8"));
  QVERIFY(jpeg.endsWith("\xFF\xD9"));
  QCOMPARE(jpegSize(jpeg), resolution);
  client.send("\x1A");
}

void TestLoggerSim::cameraSilentPacket() {
  Sim sim;
  QVERIFY(sim.start({"--silent", "packet:2"}));
  Client client;
  QVERIFY(client.connectTo(sim.port));
  QVERIFY(client.waitFor("Running\r\n"));
  client.send(kCameraRequest);
  QVERIFY(client.waitFor(kAck));
  client.send(takePictureCommand('1'));
  QVERIFY(client.waitFor("UR"));
  QCOMPARE(client.take(8).size(), 8);
  client.send(packetRequest(1));
  QCOMPARE(client.take(489).left(2), QByteArray("UF"));
  client.send(packetRequest(2));
  QVERIFY(client.quietFor(kQuietMs));
  client.send(packetRequest(3));
  QCOMPARE(client.take(489).left(2), QByteArray("UF"));
}

void TestLoggerSim::relayOrder_data() {
  QTest::addColumn<QStringList>("extra");
  QTest::addColumn<QByteArray>("first");
  QTest::newRow("serial number first")
      << QStringList{} << QByteArray("SN=4711\r\nLINK_ESTABLISHED\r\n\r\n");
  QTest::newRow("--link-first") << QStringList{"--link-first"}
                                << QByteArray("LINK_ESTABLISHED\r\n\r\n");
}

void TestLoggerSim::relayOrder() {
  QFETCH(QStringList, extra);
  QFETCH(QByteArray, first);
  Sim sim;
  QVERIFY(sim.start(QStringList{"--relay", "--user", "op", "--password", "pw", "--sn", "4711"} +
                    extra));
  Client client;
  QVERIFY(client.connectTo(sim.port));
  client.send(linkCommand("4711", "op", "pw"));
  QCOMPARE(client.take(first.size()), first);
  // The logger's banner follows either way.
  QVERIFY(client.waitFor("Logger Version 1.9 Build"));
  QVERIFY(client.waitFor("SN=4711\r\n"));
  QVERIFY(sim.stop());
}

void TestLoggerSim::relay_data() {
  QTest::addColumn<QString>("sn");
  QTest::addColumn<QString>("user");
  QTest::addColumn<QString>("password");
  QTest::addColumn<bool>("linked");
  QTest::newRow("right") << "4711"
                         << "op"
                         << "Pa&ss\"w0rd" << true;
  QTest::newRow("wrong password") << "4711"
                                  << "op"
                                  << "guess-1" << false;
  QTest::newRow("wrong user") << "4711"
                              << "admin"
                              << "Pa&ss\"w0rd" << false;
  QTest::newRow("wrong serial number") << "4712"
                                       << "op"
                                       << "Pa&ss\"w0rd" << false;
}

void TestLoggerSim::relay() {
  QFETCH(QString, sn);
  QFETCH(QString, user);
  QFETCH(QString, password);
  QFETCH(bool, linked);
  Sim sim;
  QVERIFY(sim.start(
      {"--relay", "--user", "op", "--password", "Pa&ss\"w0rd", "--sn", "4711", "--verbose"}));
  Client client;
  QVERIFY(client.connectTo(sim.port));
  QVERIFY(client.quietFor(200)); // a relay says nothing before the link command
  client.send(linkCommand(sn, user, password));
  if (linked) {
    QVERIFY(client.waitFor("LINK_ESTABLISHED\r\n"));
    QVERIFY(client.waitFor("Logger Version 1.9 Build"));
    QVERIFY(client.waitFor("SN=4711\r"));
    client.send("menu\r");
    QVERIFY(client.waitFor("[0]"));
  } else {
    QVERIFY(client.waitFor("LINK_REFUSED"));
    QVERIFY(client.closedByPeer());
    QVERIFY(!client.buffer.contains("LINK_ESTABLISHED"));
    QVERIFY(!client.buffer.contains("Logger Version"));
  }
  QVERIFY(sim.stop());
  const QByteArray printed =
      sim.process.readAllStandardOutput() + sim.process.readAllStandardError();
  QVERIFY(printed.contains("relay:")); // the verbose log did run
  QVERIFY(!printed.contains(password.toLatin1()));
  QVERIFY(!printed.contains("Pa&ss"));
}

void TestLoggerSim::dropAndReconnect() {
  QTemporaryDir store;
  Sim sim;
  QVERIFY(sim.start({"--drop-after", "1000", "--store", store.path()}));
  {
    Client client;
    QVERIFY(client.connectTo(sim.port));
    QVERIFY(client.waitFor("Running\r\n"));
    client.send(kFirmwareRequest);
    QVERIFY(client.waitFor(kAck));
    client.send("FILENAME=fw.bin&FILESIZE=3000\r\n" + QByteArray(3000, 'f'));
    QVERIFY(client.closedByPeer());
    QVERIFY(!client.buffer.contains(kAck));
  }
  {
    // A client that leaves in the middle of a transfer.
    Client client;
    QVERIFY(client.connectTo(sim.port));
    QVERIFY(client.waitFor("Running\r\n"));
    client.send(kFirmwareRequest);
    QVERIFY(client.waitFor(kAck));
    client.send("FILENAME=fw.bin&FILESIZE=3000\r\n" + QByteArray(100, 'f'));
    client.socket.abort();
  }
  Client again;
  QVERIFY(again.connectTo(sim.port));
  QVERIFY(again.waitFor("SN=4711\r"));
  QVERIFY(!QFile::exists(store.filePath("fw.bin")));
  QVERIFY(sim.stop());
}

// --silent status echoes the command and never answers it; --record holds
// exactly what left the link.
void TestLoggerSim::silentStatusAndRecord() {
  QTemporaryDir dir;
  const QString record = dir.filePath("sent");
  Sim sim;
  QVERIFY(sim.start({"--silent", "status", "--record", record}));
  Client client;
  QVERIFY(client.connectTo(sim.port));
  QVERIFY(client.waitFor("Running\r\n"));
  client.send("STATUS\r");
  QVERIFY(client.waitFor("STATUS\r\n"));
  QVERIFY(client.quietFor(300));
  const auto recorded = [&record] {
    QFile file(record);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  };
  QTRY_COMPARE(recorded(), QByteArray("\r\nQRL-250 field data logger\r\n"
                                      "Logger Version 1.9 Build 107\r\nSN=4711\r\nRunning\r\n"
                                      "STATUS\r\n"));
  QVERIFY(sim.stop());
}

void TestLoggerSim::pseudoTerminal() {
  Sim sim;
  QVERIFY(sim.start({"--pty"}, false));
  QVERIFY2(sim.firstLine.startsWith("pty /dev/"), qPrintable(sim.firstLine));
  const QByteArray device = sim.firstLine.mid(4).toLocal8Bit();
  for (int round = 0; round < 2; ++round) {
    RawPeer peer;
    QVERIFY(peer.openPty(device));
    // A serial peer cannot tell the logger it reopened the line; a CR asks for the banner.
    QCOMPARE(peer.write("\r"), 1);
    QVERIFY(peer.waitFor("SN=4711\r\n"));
    QCOMPARE(peer.write("M\r"), 2);
    QVERIFY(peer.waitFor("[0]"));
  }
  QVERIFY(sim.stop());
}

void TestLoggerSim::ymodem_data() {
  QTest::addColumn<bool>("loggerSends");
  QTest::newRow("logger sends (SB)") << true;
  QTest::newRow("logger receives (RB)") << false;
}

void TestLoggerSim::ymodem() {
  QFETCH(bool, loggerSends);
  const QString peer = QStandardPaths::findExecutable(loggerSends ? "rb" : "sb");
  if (peer.isEmpty())
    QSKIP("lrzsz is not installed");
  QTemporaryDir source;
  QTemporaryDir target;
  QByteArray content;
  for (int i = 0; i < 3000; ++i)
    content.append(static_cast<char>(i * 7));
  QFile file(source.filePath("site.cfg"));
  QVERIFY(file.open(QIODevice::WriteOnly));
  file.write(content);
  file.close();

  Sim sim;
  QVERIFY(sim.start(loggerSends ? QStringList{"--send-file", file.fileName()}
                                : QStringList{"--store", target.path()}));
  Client client;
  QVERIFY(client.connectTo(sim.port));
  QVERIFY(client.waitFor("Running\r\n"));
  client.send(loggerSends ? "SB\r" : "RB\r");
  QVERIFY(client.waitFor(loggerSends ? "start receiving now\r\n" : "start sending now\r\n"));

  // An independent YMODEM peer joined to the link.
  QProcess other;
  other.setStandardErrorFile(QProcess::nullDevice());
  if (loggerSends) {
    other.setWorkingDirectory(target.path());
    other.start(peer, {"-y"});
  } else {
    other.start(peer, {"-k", file.fileName()});
  }
  QVERIFY(other.waitForStarted(kWaitMs));
  other.write(client.buffer);
  client.buffer.clear();
  // The logger's closing text may come before the peer has finished, so keep a copy.
  QObject::connect(&client.socket, &QTcpSocket::readyRead, &other, [&] {
    const QByteArray bytes = client.socket.readAll();
    client.buffer += bytes;
    other.write(bytes);
  });
  QObject::connect(&other, &QProcess::readyReadStandardOutput, &client.socket,
                   [&] { client.send(other.readAllStandardOutput()); });
  QSignalSpy done(&other, &QProcess::finished);
  QVERIFY(done.wait(30000));
  QCOMPARE(other.exitCode(), 0);
  QFile received(target.filePath("site.cfg"));
  QVERIFY(received.open(QIODevice::ReadOnly));
  QCOMPARE(received.readAll(), content);
  QObject::disconnect(&client.socket, nullptr, &other, nullptr);
  QVERIFY(client.waitFor("YMODEM transfer complete"));
  QVERIFY(client.waitFor("Running"));
}

// --baud paces both directions like a UART, --stall quiets the logger's output
// for a while: a banner and a status of known length take their line time.
void TestLoggerSim::lineShape() {
  Sim sim;
  QVERIFY(sim.start({"--baud", "2400", "--stall", "400@20"}));
  Client client;
  QElapsedTimer clock;
  clock.start();
  QVERIFY(client.connectTo(sim.port));
  QVERIFY(client.waitFor("Running\r\n"));
  const QByteArray banner = "\r\nQRL-250 field data logger\r\nLogger Version 1.9 Build 107\r\n"
                            "SN=4711\r\nRunning\r\n";
  // At 240 bytes a second, plus the stall.
  const qint64 least = banner.size() * 1000 / 240 + 400;
  QVERIFY2(clock.elapsed() >= least - 20,
           qPrintable(QStringLiteral("%1 ms for the banner").arg(clock.elapsed())));
  QVERIFY2(clock.elapsed() < least + 1500, qPrintable(QString::number(clock.elapsed())));
  // What the program sends is read no faster: the echo of the last of 48
  // characters comes back no sooner than the line takes to carry them in.
  clock.restart();
  client.send("abcdefghijklmnopqrstuvwxABCDEFGHIJKLMNOPQRSTUVWX");
  QVERIFY(client.waitFor("UVWX"));
  QVERIFY2(clock.elapsed() >= 48 * 1000 / 240 - 10, qPrintable(QString::number(clock.elapsed())));
}

// --latency delays each direction, the relay's own replies included.
void TestLoggerSim::relayLatency() {
  Sim sim;
  QVERIFY(sim.start({"--relay", "--user", "op", "--password", "pw", "--latency", "300"}));
  Client client;
  QVERIFY(client.connectTo(sim.port));
  QElapsedTimer clock;
  clock.start();
  client.send(linkCommand("4711", "op", "pw"));
  QVERIFY(client.waitFor("LINK_ESTABLISHED\r\n"));
  QVERIFY2(clock.elapsed() >= 580, qPrintable(QString::number(clock.elapsed())));
  QVERIFY(client.waitFor("Running\r\n"));
  clock.restart();
  client.send("x");
  QVERIFY(client.waitFor("x"));
  QVERIFY2(clock.elapsed() >= 580, qPrintable(QString::number(clock.elapsed())));
}

void TestLoggerSim::hold_data() {
  QTest::addColumn<bool>("pty");
  QTest::newRow("pty") << true;
  QTest::newRow("socket") << false;
}

// --hold stops reading the link: the program's writes back up within a bounded number
// of bytes, the logger sees nothing past the mark, and afterwards all of it arrives.
void TestLoggerSim::hold() {
  QFETCH(bool, pty);
  constexpr int kHoldMs = 1500;
  constexpr int kMark = 50;
  constexpr qsizetype kMostHeld = 128 * 1024; // a serial line's worth, not loopback's
  QTemporaryDir store;
  Sim sim;
  RawPeer peer;
  QVERIFY(startAndJoin(
      sim, peer, pty,
      {"--hold", QStringLiteral("%1@%2").arg(kHoldMs).arg(kMark), "--store", store.path()}));
  QVERIFY(peer.waitFor("Running\r\n"));

  QByteArray typed;
  for (int i = 0; i < 2 * kMark; ++i)
    typed.append(static_cast<char>('A' + i % 26));
  const QByteArray body = everyByte(2 * kMostHeld);
  const QByteArray stream = typed + "\r" + firmwareUpload(body);
  QElapsedTimer clock;
  clock.start();
  qsizetype taken = peer.write(stream);
  QVERIFY2(taken < kMostHeld, qPrintable(QString::number(taken)));
  peer.readFor(300);
  QCOMPARE(peer.buffer, typed.left(kMark)); // the logger's echo of what it read
  peer.buffer.clear();
  taken += peer.write(stream.mid(taken));
  QVERIFY2(taken < kMostHeld, qPrintable(QString::number(taken)));

  while (taken < stream.size() && peer.waitWritable(kHoldMs + kWaitMs))
    taken += peer.write(stream.mid(taken));
  QCOMPARE(taken, stream.size());
  QVERIFY2(clock.elapsed() >= kHoldMs, qPrintable(QString::number(clock.elapsed())));
  QCOMPARE(peer.readUntil("\r\n"), typed.mid(kMark) + "\r\n");
  QVERIFY(peer.waitFor(kAck));
  QVERIFY(peer.waitFor(kAck));
  QCOMPARE(readFile(store.filePath("fw.bin")), body);
  QVERIFY(sim.stop());
}

// A program that gives up on a held pty and opens it again gets a fresh logger, counted
// from its first byte; what it left unread does not reach the new one.
void TestLoggerSim::holdEndsWithThePeer() {
  Sim sim;
  RawPeer peer;
  QVERIFY(startAndJoin(sim, peer, true, {"--hold", "100000000@10"}));
  QVERIFY(peer.waitFor("Running\r\n"));
  const QByteArray text(200 * 1024, 'x');
  QVERIFY(peer.write(text) < text.size());
  peer.readFor(300);
  QCOMPARE(peer.buffer, text.left(10));
  peer.close();
  QTest::qWait(200); // the simulator looks for a hang-up every 25 ms

  QVERIFY(peer.openPty(sim.firstLine.mid(4).toLocal8Bit()));
  QCOMPARE(peer.write("STATUS\r"), 7);
  QVERIFY(peer.waitFor("STATUS\r\nFirmware 1.9 build 107"));
  peer.readFor(100);
  peer.buffer.clear();
  QVERIFY(peer.write(text) < text.size());
  peer.readFor(300);
  QCOMPARE(peer.buffer, text.left(3));
  QVERIFY(sim.stop()); // a hold does not keep it from ending
}

void TestLoggerSim::xoff_data() {
  QTest::addColumn<bool>("pty");
  QTest::newRow("pty") << true;
  QTest::newRow("socket") << false;
}

// --xoff: the program's bytes come at the line's pace; when the logger stores
// what it took (every 4 KB) its input backs up and it sends XOFF, ahead of its
// output still on the line, and XON once it has caught up. Flow-control bytes in
// the program's data stay data.
void TestLoggerSim::xoff() {
  QFETCH(bool, pty);
  constexpr int kBaud = 9600;
  constexpr double kBytesPerMs = kBaud / 10000.0;
  QTemporaryDir store;
  Sim sim;
  RawPeer peer;
  QVERIFY(startAndJoin(sim, peer, pty,
                       {"--xoff", "--baud", QString::number(kBaud), "--store", store.path()}));
  QVERIFY(peer.waitFor("Running\r\n"));

  const QByteArray body = everyByte(5000);
  const QByteArray stream = "\r" + firmwareUpload(body); // a CR asks for the banner again
  QElapsedTimer clock;
  clock.start();
  qint64 written = 0;
  QDeadlineTimer writing(20000);
  while (written < stream.size() && !writing.hasExpired()) {
    written += std::max<qint64>(0, peer.write(stream.mid(written)));
    peer.readFor(5);
  }
  QCOMPARE(written, stream.size());
  // Not before the line brought 4 KB and the busy logger's 256-byte buffer filled.
  const QByteArray beforeXoff = peer.readUntil("\x13", 10000);
  QVERIFY(beforeXoff.endsWith('\x13'));
  const qint64 xoffAt = clock.elapsed();
  QVERIFY2(xoffAt >= (4096 + 256) / kBytesPerMs - 300, qPrintable(QString::number(xoffAt)));
  const QByteArray beforeXon = peer.readUntil("\x11", 5000);
  QVERIFY(beforeXon.endsWith('\x11'));
  QVERIFY(!beforeXon.contains('\x13'));
  // It caught up: the rest of the spell, then 192 bytes at the line's pace.
  QVERIFY2(clock.elapsed() - xoffAt >= 192 / kBytesPerMs - 50,
           qPrintable(QString::number(clock.elapsed() - xoffAt)));
  QVERIFY(peer.waitFor(kAck)); // the file's
  QCOMPARE(readFile(store.filePath("fw.bin")), body);
}

// --rx-buffer: a console busy answering keeps only N bytes of what the line
// brings meanwhile; what it kept it echoes. Lines sent one at a time, each
// after the answer to the one before, all arrive.
void TestLoggerSim::rxBufferLosesWhatItCannotHold() {
  const QByteArray answer = "\r\nUnknown command, type MENU for the configuration menu\r\n";
  QByteArray lines;
  for (char c = 'a'; c <= 'j'; ++c)
    lines += QByteArray(3, c) + '\r';
  Sim sim;
  QVERIFY(sim.start({"--baud", "9600", "--rx-buffer", "8"}));
  Client client;
  QVERIFY(client.connectTo(sim.port));
  QVERIFY(client.waitFor("Running\r\n"));

  client.send(lines);
  client.quietFor(1500); // all ten answers at 960 bytes a second would take 0.6 s
  const QByteArray echo = QByteArray(client.buffer).replace(answer, "\r");
  QVERIFY2(echo.size() < lines.size(), echo.constData());
  QVERIFY(lines.startsWith(echo.left(8))); // the first bytes fit
  // What came back is what was sent, with bytes left out.
  qsizetype at = 0;
  for (char c : echo) {
    at = lines.indexOf(c, at);
    QVERIFY2(at >= 0, echo.constData());
    ++at;
  }

  client.buffer.clear();
  for (qsizetype i = 0; i < lines.size(); i += 4) {
    client.send(lines.mid(i, 4));
    QVERIFY(client.waitFor(answer));
  }
  // A setting, as a configuration text holds them, is answered briefly.
  client.send("CH1.NAME=Sensor 1\r");
  QVERIFY(client.waitFor("CH1.NAME=Sensor 1\r\nOK\r\n"));
}

void TestLoggerSim::badLineShape_data() {
  QTest::addColumn<QStringList>("arguments");
  QTest::addColumn<QByteArray>("message");
  QTest::newRow("--hold without bytes") << QStringList{"--hold", "500"} << QByteArray("--hold");
  QTest::newRow("--hold negative") << QStringList{"--hold", "500@-1"} << QByteArray("--hold");
  QTest::newRow("--hold not a number") << QStringList{"--hold", "x@10"} << QByteArray("--hold");
  QTest::newRow("--stall too many parts")
      << QStringList{"--stall", "1@2@3"} << QByteArray("--stall");
}

void TestLoggerSim::badLineShape() {
  QFETCH(QStringList, arguments);
  QFETCH(QByteArray, message);
  QProcess sim;
  sim.start(simPath(), arguments + QStringList{"--pty"});
  QVERIFY(sim.waitForFinished(kWaitMs));
  QCOMPARE(sim.exitCode(), 2);
  QVERIFY(sim.readAllStandardError().contains(message + " takes MS@BYTES"));
}

void TestLoggerSim::readingsWhileRunning() {
  Sim sim;
  QVERIFY(sim.start({"--readings", "0.05", "--menu"}));
  Client client;
  QVERIFY(client.connectTo(sim.port));
  QVERIFY(client.waitFor("Select [0]: "));
  // In the menu the logger does not measure.
  QVERIFY(client.quietFor(300));
  client.send("0\r");
  QVERIFY(client.waitFor("Running\r\n"));
  const QRegularExpression reading("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d T=\\d+\\.\\d\\d "
                                   "RH=\\d+\\.\\d% V=\\d+\\.\\d{3}V$");
  client.quietFor(500);
  QList<QByteArray> lines = client.buffer.split('\n');
  lines.removeLast(); // not ended yet
  QVERIFY(lines.size() >= 3);
  for (const QByteArray &line : lines)
    QVERIFY2(line.endsWith('\r') && reading.match(QString::fromLatin1(line.chopped(1))).hasMatch(),
             line.constData());
  QVERIFY(sim.stop());

  QProcess bad;
  bad.start(simPath(), {"--readings", "0", "--pty"});
  QVERIFY(bad.waitForFinished(kWaitMs));
  QCOMPARE(bad.exitCode(), 2);
  QVERIFY(bad.readAllStandardError().contains("--readings needs seconds"));
}

QTEST_GUILESS_MAIN(TestLoggerSim)
#include "tst_logger_sim.moc"
