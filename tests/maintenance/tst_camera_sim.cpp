#include "comms/port.h"
#include "comms/porterror.h"
#include "logger/relaylink.h"
#include "maintenance/cameradownload.h"
#include "platform/ticks.h"
#include "view/jpegdecoder.h"

#include "camerapictures.h"
#include "loggersim.h"
#include "simport.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

using namespace qrl;
using Failure = CameraDownload::Failure;

// The camera exchange alone, on a real port, through the logger simulator's
// pass-through: real JPEGs, packet by packet.
class TestCameraSim : public QObject {
  Q_OBJECT
  QProcess sim;
  std::unique_ptr<TApdWinsockPort> port;
  std::unique_ptr<CameraDownload> camera;
  int cameraSize = 480;

  bool link(const QStringList &faults);

private slots:
  void init() { setTickLength(std::chrono::milliseconds{20}); }
  void cleanup();
  void picturesOfEverySize_data();
  void picturesOfEverySize();
  void refusedCamera();
  void silentPacketTimesOut();
  void heldLine_data();
  void heldLine();
  void overADelayedRelay();
};

// Simulator up, port linked through its relay, exchange on the port.
bool TestCameraSim::link(const QStringList &faults) {
  const quint16 tcpPort = startLoggerSim(sim, faults);
  if (tcpPort == 0)
    return false;
  port = openSimPort(tcpPort);
  if (!port)
    return false;
  const quint16 established = port->AddDataTrigger("LINK_ESTABLISHED", true);
  QSignalSpy triggered(port.get(), &TApdWinsockPort::OnTrigger);
  port->PutString(buildLinkCommand("4711", "op", "pw"));
  if (!triggered.wait(10000) || triggered.at(0).at(1).toUInt() != established)
    return false;
  port->RemoveTrigger(established);
  camera = std::make_unique<CameraDownload>(
      port->triggers(),
      [this](const QByteArray &bytes) {
        port->PutBlock(bytes.constData(), int(bytes.size()));
        port->ProcessCommunications();
      },
      [this] { return cameraSize; });
  connect(port.get(), &TApdWinsockPort::OnTrigger, camera.get(), &CameraDownload::handleTrigger);
  return true;
}

void TestCameraSim::cleanup() {
  camera.reset();
  port.reset();
  stopLoggerSim(sim);
  setTickLength(kDefaultTick);
}

void TestCameraSim::picturesOfEverySize_data() {
  QTest::addColumn<int>("size");
  QTest::addColumn<QSize>("picture");
  QTest::newRow("160x128") << 128 << QSize(160, 128);
  QTest::newRow("320x240") << 240 << QSize(320, 240);
  QTest::newRow("640x480") << 480 << QSize(640, 480);
  QTest::newRow("1280x1024") << 1024 << QSize(1280, 1024);
}

void TestCameraSim::picturesOfEverySize() {
  QFETCH(int, size);
  QFETCH(QSize, picture);
  QVERIFY(link({}));
  cameraSize = size;
  QSignalSpy complete(camera.get(), &CameraDownload::pictureComplete);
  QSignalSpy failed(camera.get(), &CameraDownload::failed);
  camera->Shoot();
  QVERIFY(complete.wait(120000));
  QCOMPARE(failed.size(), 0);
  const QByteArray jpeg = complete.at(0).at(0).toByteArray();
  // Byte for byte what the camera made.
  QCOMPARE(jpeg, CameraPictures::encodeJpeg(picture.width(), picture.height()));
  JpegDecoder decoder;
  const QImage image = decoder.decode(jpeg);
  QVERIFY2(!image.isNull(), qPrintable(decoder.error()));
  QCOMPARE(image.size(), picture);
  const QColor pixel = image.pixelColor(picture.width() / 2, picture.height() / 4);
  QVERIFY2(qAbs(pixel.red() - 128) < 12 && qAbs(pixel.green() - 64) < 12, qPrintable(pixel.name()));

  // Closed in its own time; a second shot on the same link works as the first.
  camera->CloseLater();
  QTRY_VERIFY_WITH_TIMEOUT(!camera->CameraMode(), 20000);
  cameraSize = 128;
  camera->Shoot();
  QVERIFY(complete.wait(60000));
  QCOMPARE(complete.at(1).at(0).toByteArray(), CameraPictures::encodeJpeg(160, 128));
}

void TestCameraSim::refusedCamera() {
  QVERIFY(link({"--nak", "camera"}));
  QSignalSpy failed(camera.get(), &CameraDownload::failed);
  camera->Shoot();
  QVERIFY(failed.wait(20000));
  QCOMPARE(failed.at(0).at(0).value<Failure>(), Failure::NotConnected);
}

void TestCameraSim::silentPacketTimesOut() {
  QVERIFY(link({"--silent", "packet:3"}));
  QSignalSpy failed(camera.get(), &CameraDownload::failed);
  QSignalSpy progress(camera.get(), &CameraDownload::packetProgress);
  camera->Shoot();
  QVERIFY(failed.wait(60000));
  QCOMPARE(failed.at(0).at(0).value<Failure>(), Failure::Timeout);
  // Packets 1 and 2 came; 3 was asked for and never answered.
  QCOMPARE(progress.last().at(0).toInt(), 3);
  camera->CloseNow();
  QVERIFY(!camera->CameraMode());
}

// A logger that stops reading between packet requests: a hold shorter than a
// packet's wait only delays the picture; a longer one ends it as a time-out.
void TestCameraSim::heldLine_data() {
  QTest::addColumn<QString>("hold");
  QTest::addColumn<bool>("complete");
  QTest::newRow("held 1 s") << "1000@100" << true;
  QTest::newRow("held for good") << "100000000@100" << false;
}
void TestCameraSim::heldLine() {
  QFETCH(QString, hold);
  QFETCH(bool, complete);
  QVERIFY(link({"--hold", hold}));
  cameraSize = 480; // packets enough to go on past the hold
  QSignalSpy done(camera.get(), &CameraDownload::pictureComplete);
  QSignalSpy failed(camera.get(), &CameraDownload::failed);
  camera->Shoot();
  QTRY_VERIFY_WITH_TIMEOUT(done.size() + failed.size() > 0, 60000);
  QCOMPARE(done.size(), complete ? 1 : 0);
  if (complete) {
    QCOMPARE(done.at(0).at(0).toByteArray(), CameraPictures::encodeJpeg(640, 480));
  } else {
    QCOMPARE(failed.at(0).at(0).value<Failure>(), Failure::Timeout);
    camera->CloseNow();
    QVERIFY(!camera->CameraMode());
  }
}

// A relay 300 ms away each way: every packet's round trip takes 600 ms, inside
// the 90-tick wait each packet has (1.8 s on this tick, 4.95 s on the real one).
void TestCameraSim::overADelayedRelay() {
  QVERIFY(link({"--latency", "300"}));
  cameraSize = 480;
  QSignalSpy complete(camera.get(), &CameraDownload::pictureComplete);
  QSignalSpy failed(camera.get(), &CameraDownload::failed);
  camera->Shoot();
  QVERIFY(complete.wait(180000));
  QCOMPARE(failed.size(), 0);
  QCOMPARE(complete.at(0).at(0).toByteArray(), CameraPictures::encodeJpeg(640, 480));
}

QTEST_MAIN(TestCameraSim)
#include "tst_camera_sim.moc"
