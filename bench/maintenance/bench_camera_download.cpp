// A 1280 x 1024 picture from the logger simulator over loopback TCP: how long
// the camera exchange takes, against the round trips the protocol cannot
// avoid (one request and one 489-byte packet per 480 bytes of picture),
// measured on the same link in the same run. With --session the picture is
// taken by a whole session window (offscreen), progress strip, working file,
// decoding and display included.
//
//   build/bench_camera_download [runs] [--session]
//
// A warm-up run goes first and is not counted. The download's time ends when
// its last packet is in; with --session the time until the picture is decoded
// and set follows as "shown after". The last line compares the medians of the
// single packets' times, pooled over the runs: on a shared machine a quantile
// shrugs off the runs a busy neighbour slowed down, which the totals cannot.
#include "comms/datapacket.h"
#include "comms/port.h"
#include "maintenance/cameradownload.h"
#include "maintenance/camerawire.h"
#include "platform/paths.h"
#include "session/childfrm.h"
#include "session/pictureview.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "camerapictures.h"
#include "fakehost.h"
#include "loggersim.h"
#include "sessions.h"

using namespace qrl;

namespace {

constexpr int kPictureSize = 1024;
constexpr quint32 kNoise = 256;
constexpr int kQuality = 92;

void send(TApdWinsockPort &port, const QByteArray &bytes) {
  port.PutBlock(bytes.constData(), int(bytes.size()));
  port.ProcessCommunications();
}

// Runs the loop until `done` or 30 s; false on the time limit.
template <class Signal, class Sender> bool waitFor(const Sender *sender, Signal signal) {
  QEventLoop loop;
  QObject::connect(sender, signal, &loop, [&loop] { loop.exit(0); });
  QTimer::singleShot(30000, &loop, [&loop] { loop.exit(1); });
  return loop.exec() == 0;
}

// A grainy 1280 x 1024 photograph-like picture of about the size the camera
// gives at that resolution (1.3 MB): a smooth ramp under strong noise.
QByteArray grainyJpeg() {
  constexpr int width = 1280, height = 1024;
  std::vector<unsigned char> rgb(size_t(width) * height * 3);
  QRandomGenerator random(4711);
  for (size_t i = 0; i < rgb.size(); ++i)
    rgb[i] = static_cast<unsigned char>((i / 3 % width) / 8 + random.bounded(kNoise));
  return CameraPictures::encodeRgb(rgb, width, height, kQuality);
}

// The time of each packet, from the event before it: pooled over all runs, a
// quantile of these compares like with like even when the shared machine
// slows a whole run down.
struct PacketTimes {
  std::vector<double> round, download;
  QElapsedTimer clock;
  qint64 last = -1;
  void start() {
    clock.start();
    last = 0;
  }
  void tick(std::vector<double> &into) {
    const qint64 now = clock.nsecsElapsed();
    if (last >= 0)
      into.push_back((now - last) / 1e3);
    last = now;
  }
};
PacketTimes packetTimes;

double quantile(std::vector<double> v, double q) {
  if (v.empty())
    return 0;
  std::sort(v.begin(), v.end());
  return v[size_t(q * double(v.size() - 1))];
}

// One request, one full packet, with the same packet machinery the exchange
// uses, repeated: the mean time of the round trip the protocol pays per packet.
double meanRoundTripMs(TApdWinsockPort &port, int &packetCount, int &roundTrips) {
  TApdDataPacket packet(&port);
  packet.StartString = "UF";
  packet.EndCond = ecPacketSize;
  packet.PacketSize = camera::kPayloadBytes + camera::kPacketOverheadBytes;
  packet.AutoEnable = true;
  TApdDataPacket size(&port);
  size.StartString = "UR";
  size.EndCond = ecPacketSize;
  size.PacketSize = camera::kSizeReplyBytes;
  size.AutoEnable = false;
  QByteArray reply;
  QObject::connect(&size, &TApdDataPacket::OnPacket, [&reply](const QByteArray &d) { reply = d; });

  const quint16 ack = port.AddDataTrigger(QByteArray("\x01\x06\x04", 3), true);
  send(port, camera::cameraOnCommand());
  if (!waitFor(&port, &TApdWinsockPort::OnTrigger))
    return -1;
  port.RemoveTrigger(ack);
  size.setEnabled(true);
  send(port, camera::takePictureCommand(kPictureSize));
  if (!waitFor(&size, &TApdDataPacket::OnPacket))
    return -1;
  packetCount = camera::parseSizeReply(reply).count;

  // Each full packet once, the next request sent as soon as a packet is in:
  // the protocol's own ping-pong with nothing of the exchange around it.
  const int samples = std::max(1, packetCount - 1);
  int received = 0;
  QEventLoop loop;
  QObject::connect(&packet, &TApdDataPacket::OnPacket, &loop, [&] {
    packetTimes.tick(packetTimes.round);
    if (++received == samples)
      loop.exit(0);
    else
      send(port, camera::packetRequest(quint16(received + 1)));
  });
  QTimer::singleShot(60000, &loop, [&loop] { loop.exit(1); });
  packet.setEnabled(true);
  QElapsedTimer clock;
  clock.start();
  packetTimes.start();
  send(port, camera::packetRequest(1));
  if (loop.exec() != 0)
    return -1;
  const double ms = clock.nsecsElapsed() / 1e6;
  send(port, QByteArray(1, camera::kSub));
  roundTrips = samples;
  return ms / samples;
}

// Time of one whole download by the exchange, in ms; negative on failure.
double downloadMs(CameraDownload &camera, qsizetype &bytes, double &firstRequestMs) {
  QEventLoop loop;
  QElapsedTimer clock;
  QObject::connect(&camera, &CameraDownload::pictureComplete, &loop, [&](const QByteArray &j) {
    bytes = j.size();
    loop.exit(0);
  });
  QObject::connect(&camera, &CameraDownload::failed, &loop, [&loop] { loop.exit(1); });
  QObject::connect(&camera, &CameraDownload::packetProgress, &loop, [&](int number) {
    if (number == 1) {
      packetTimes.start();
      firstRequestMs = clock.nsecsElapsed() / 1e6;
    } else {
      packetTimes.tick(packetTimes.download);
    }
  });
  clock.start();
  camera.Shoot();
  if (loop.exec() != 0)
    return -1;
  const double ms = clock.nsecsElapsed() / 1e6;
  camera.CloseNow();
  return ms;
}

// One picture through a session window, from Shoot until it is on screen; the
// time its last packet came in (before the session saves and decodes it) goes
// to `lastPacketMs`.
double sessionMs(TChildFrm &session, double &lastPacketMs, double &firstRequestMs) {
  QEventLoop loop;
  QElapsedTimer clock;
  QObject::connect(session.Camera, &CameraDownload::packetProgress, &loop,
                   [&](int number, int count) {
                     if (number == 1) {
                       packetTimes.start();
                       firstRequestMs = clock.nsecsElapsed() / 1e6;
                     } else
                       packetTimes.tick(packetTimes.download);
                     if (number > count)
                       lastPacketMs = clock.nsecsElapsed() / 1e6;
                   });
  // The session's own handler ran first: the picture is decoded and set by now.
  QObject::connect(session.Camera, &CameraDownload::pictureComplete, &loop,
                   [&] { loop.exit(session.pictureWidth() > 0 ? 0 : 1); });
  QTimer::singleShot(60000, &loop, [&loop] { loop.exit(1); });
  session.CameraImage->clear();
  clock.start();
  if (session.cameraShown())
    session.CameraShoot();
  else
    session.CameraShow();
  if (loop.exec() != 0)
    return -1;
  const double ms = clock.nsecsElapsed() / 1e6;
  session.Camera->CloseNow();
  return ms;
}

// The machine is shared: the figures mean little without its load.
QByteArray loadAverage() {
  QFile file("/proc/loadavg");
  if (!file.open(QIODevice::ReadOnly))
    return "unknown";
  return file.readAll().split(' ').mid(0, 3).join(' ');
}

// Lets the close reach the simulator before the next camera-on.
void settle() {
  QEventLoop pause;
  QTimer::singleShot(200, &pause, &QEventLoop::quit);
  pause.exec();
}

} // namespace

int main(int argc, char **argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  qputenv("QRL_BUILD_DIR", QCoreApplication::applicationDirPath().toLocal8Bit());
  const QStringList args = app.arguments();
  const bool wholeSession = args.contains("--session");
  const int runs =
      args.size() > 1 && args.at(1) != "--session" ? std::max(1, args.at(1).toInt()) : 5;
  QTemporaryDir dir;
  setProgramBase(dir.filePath("qrl-terminal"));
  QFile picture(dir.filePath("picture.jpg"));
  if (!picture.open(QIODevice::WriteOnly) || picture.write(grainyJpeg()) < 0 || !picture.flush()) {
    std::fprintf(stderr, "cannot write the picture\n");
    return 1;
  }
  picture.close();
  QProcess sim;
  const quint16 tcpPort = listeningPort(
      launchLoggerSim(sim, {"--listen", "127.0.0.1:0", "--camera-jpeg", picture.fileName()}));
  if (tcpPort == 0) {
    std::fprintf(stderr, "logger simulator did not start\n");
    return 1;
  }

  FakeHost host;
  host.cameraSize = kPictureSize;
  std::unique_ptr<TChildFrm> session;
  std::unique_ptr<TApdWinsockPort> ownPort;
  std::unique_ptr<CameraDownload> camera;
  TApdWinsockPort *port = nullptr;
  if (wholeSession) {
    session = std::make_unique<TChildFrm>(nullptr, configFromText(tcpConfig(tcpPort)));
    session->resize(900, 640);
    session->show();
    port = session->ApdComPort;
    session->FormCreate();
  } else {
    ownPort = std::make_unique<TApdWinsockPort>();
    port = ownPort.get();
    port->deviceLayer = DeviceLayer::dlWinsock;
    port->setWsAddress("127.0.0.1");
    port->setWsPort(QString::number(tcpPort));
    port->Open(true);
    camera = std::make_unique<CameraDownload>(
        port->triggers(), [port](const QByteArray &b) { send(*port, b); },
        [] { return kPictureSize; });
    QObject::connect(port, &TApdWinsockPort::OnTrigger, camera.get(),
                     &CameraDownload::handleTrigger);
  }
  if (!waitFor(port, &TApdWinsockPort::OnWsConnect)) {
    std::fprintf(stderr, "no connection to the simulator\n");
    return 1;
  }
  settle();
  std::printf("%s\n", wholeSession ? "whole session window, until the picture is shown"
                                   : "camera exchange alone, until the last packet");

  std::printf("load average at start: %s\n", loadAverage().constData());

  // Round trips and downloads in turns, so both see the same machine. Run 0
  // warms up and is not counted: the first picture puts the camera panel up
  // and fills the caches, and the terminal, live until then, would slow the
  // first round trips.
  std::vector<double> ratios, times, trips;
  int packets = 0;
  qsizetype bytes = 0;
  for (int run = 0; run <= runs; ++run) {
    int roundTrips = 0;
    const double roundTripMs = meanRoundTripMs(*port, packets, roundTrips);
    settle();
    double lastPacketMs = 0, firstRequestMs = 0;
    const double ms = wholeSession ? sessionMs(*session, lastPacketMs, firstRequestMs)
                                   : downloadMs(*camera, bytes, firstRequestMs);
    if (wholeSession)
      bytes = session->CameraImage->jpeg().size();
    else
      lastPacketMs = ms;
    settle();
    if (roundTripMs <= 0 || ms < 0) {
      std::fprintf(stderr, "run %d failed\n", run);
      return 1;
    }
    const double ratio = lastPacketMs / (packets * roundTripMs);
    std::printf("run %d%s: %lld bytes, %d packets in %.1f ms (first request after %.1f ms, shown "
                "after %.1f ms); round trip %.4f ms (mean of %d), sum %.1f ms; ratio %.3f\n",
                run, run == 0 ? " (warm-up)" : "", static_cast<long long>(bytes), packets,
                lastPacketMs, firstRequestMs, ms, roundTripMs, roundTrips, packets * roundTripMs,
                ratio);
    if (run == 0) {
      packetTimes.round.clear();
      packetTimes.download.clear();
      continue;
    }
    ratios.push_back(ratio);
    times.push_back(lastPacketMs);
    trips.push_back(roundTripMs);
  }
  for (auto *v : {&ratios, &times, &trips})
    std::sort(v->begin(), v->end());
  const size_t mid = ratios.size() / 2;
  std::printf("median: %.1f ms for %d packets, round trip %.4f ms, ratio %.3f (%.3f to %.3f)\n",
              times[mid], packets, trips[mid], ratios[mid], ratios.front(), ratios.back());
  // The least disturbed of each: the machine is shared, noise only adds.
  std::printf("best: %.1f ms against a round trip of %.4f ms: ratio %.3f\n", times.front(),
              trips.front(), times.front() / (packets * trips.front()));
  const double roundMedian = quantile(packetTimes.round, 0.5);
  const double downloadMedian = quantile(packetTimes.download, 0.5);
  std::printf("per packet, pooled: round trip %.1f us (quartiles %.1f, %.1f), download %.1f us "
              "(quartiles %.1f, %.1f); ratio of medians %.3f\n",
              roundMedian, quantile(packetTimes.round, 0.25), quantile(packetTimes.round, 0.75),
              downloadMedian, quantile(packetTimes.download, 0.25),
              quantile(packetTimes.download, 0.75), downloadMedian / roundMedian);
  std::printf("load average at end: %s\n", loadAverage().constData());
  session.reset();
  camera.reset();
  ownPort.reset();
  sim.terminate();
  sim.waitForFinished(5000);
  return 0;
}
