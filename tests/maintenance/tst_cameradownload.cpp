/*
 * Drives the camera download engine through a whole exchange without a port or a real camera,
 * checking the exact bytes it sends and the signals it raises. Bytes fed to a trigger set come
 * back to the engine as triggers; what the engine sends collects in a buffer that the tests empty
 * between steps. An exchange runs in a fixed order: camera-on, acknowledgement, take-picture
 * command, size reply, then one request per data packet. After a picture, a refusal or a time-out
 * the pass-through stays open until it is closed explicitly or by the next shot. Waits are counted
 * in ticks, which the tests shorten.
 */
#include "comms/triggers.h"
#include "maintenance/cameradownload.h"
#include "maintenance/camerawire.h"
#include "platform/ticks.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

#include "fakecamera.h"
#include "streamcuts.h"
#include "testfiles.h"

using namespace qrl;
using Failure = CameraDownload::Failure;
using State = CameraDownload::State;

namespace {

using fakecamera::dataPacket;
using fakecamera::kCameraOn;
using fakecamera::kSub;
using fakecamera::le16;
using fakecamera::sizeReply;

// The engine on a bare trigger set, fed and heard through plain buffers.
struct Rig {
  TriggerSet triggers;
  QByteArray sent;
  int cameraSize = 480;
  // Declared after the trigger set, the buffer and the size because it is built on them; members
  // are destroyed in reverse, so the engine goes before what it refers to. The spies below need
  // the engine in turn.
  CameraDownload camera{triggers, [this](const QByteArray &b) { sent += b; },
                        [this] { return cameraSize; }};
  QSignalSpy failures{&camera, &CameraDownload::failed};
  QSignalSpy pictures{&camera, &CameraDownload::pictureComplete};
  QSignalSpy steps{&camera, &CameraDownload::stepStarted};

  Rig() {
    triggers.setPortOpen(true);
    QObject::connect(&triggers, &TriggerSet::triggered, &camera, &CameraDownload::handleTrigger);
  }
  void feed(const QByteArray &bytes) { triggers.receive(bytes); }
  // Hands over the bytes sent since the last call and empties the buffer, so a following
  // comparison sees new output alone. An empty result proves that nothing went out in between.
  QByteArray take() { return std::exchange(sent, {}); }
  // Camera on, accepted: the take-picture command is out.
  void openAndShoot() {
    // The first take drops the camera-on command, the second the take-picture command, so a test
    // starts with an empty buffer and the engine waiting for the size reply.
    camera.Shoot();
    take();
    feed(kAck);
    take();
  }
  // The index must exist: check the number of failures first, since reading past the end of a
  // spy's list is not allowed.
  Failure failure(int i = 0) const { return failures.at(i).at(0).value<Failure>(); }
};

} // namespace

class TstCameraDownload : public QObject {
  Q_OBJECT
private slots:
  // With 2 ms ticks a 90-tick wait lasts 180 ms, so tests can sit out real time-outs. The length
  // outlives a test, hence the reset in cleanup.
  void init() { setTickLength(std::chrono::milliseconds{2}); }
  void cleanup() { setTickLength(kDefaultTick); }

  void takePictureCommandPerSize_data();
  void takePictureCommandPerSize();
  void downloadsPacketByPacket_data();
  void downloadsPacketByPacket();
  void downloadArrivingInAnyCuts();
  void nakReportsCameraNotConnected();
  void silenceTimesOutInEveryWait_data();
  void silenceTimesOutInEveryWait();
  void hostileSizeIsRefused_data();
  void hostileSizeIsRefused();
  void emptyAndCountlessRepliesStayBounded();
  void stopEndsTheDownloadQuietly();
  void shootWhileClosingWaitsForTheClose();
  void linkLossForgetsEverything();
  void messages();
};

// Covers both sides of the steps between codes: 240 still gives '2' but 241 gives '3', and 1023
// gives '3' but 1024 gives '4'. Sizes between or above the named ones, such as 600 and 2000, get a
// code too.
void TstCameraDownload::takePictureCommandPerSize_data() {
  QTest::addColumn<int>("cameraSize");
  QTest::addColumn<char>("code");
  QTest::newRow("128") << 128 << '1';
  QTest::newRow("240") << 240 << '2';
  QTest::newRow("480") << 480 << '3';
  QTest::newRow("600") << 600 << '3';
  QTest::newRow("1024") << 1024 << '4';
  QTest::newRow("2000") << 2000 << '4';
  QTest::newRow("241") << 241 << '3';
  QTest::newRow("1023") << 1023 << '3';
}

void TstCameraDownload::takePictureCommandPerSize() {
  QFETCH(int, cameraSize);
  QFETCH(char, code);
  Rig rig;
  rig.cameraSize = cameraSize;
  rig.camera.Shoot();
  QCOMPARE(rig.take(), kCameraOn);
  QVERIFY(rig.camera.CameraMode());
  // The size is read when the logger accepts, not when the shot was asked for.
  rig.cameraSize = cameraSize;
  // The acknowledgement must be recognised behind unrelated bytes, not just at the start of a
  // read.
  rig.feed("noise" + kAck);
  // The zero is appended as a character because a QByteArray built from a plain literal ends at
  // the first zero byte. Only the code varies with the size; the bytes after it are the same in
  // every row.
  QCOMPARE(rig.take(), QByteArray("UH") + '\0' + code + "\xE0\x01#");
  QCOMPARE(rig.camera.state(), State::Shooting);
  QCOMPARE(rig.steps.size(), 1);
  QCOMPARE(rig.steps.at(0).at(0).toString(), QStringLiteral("Shooting picture"));
}

// A packet is its payload plus 9 bytes of framing, with at most 480 payload bytes in these rows.
// So 1000 bytes split into 480, 480 and 40, giving lengths 489, 489 and 49, while 960 fills two
// packets with no short one at the end.
void TstCameraDownload::downloadsPacketByPacket_data() {
  QTest::addColumn<int>("size");
  QTest::addColumn<int>("count");
  QTest::addColumn<QList<int>>("lengths");
  QTest::addColumn<QByteArray>("start");
  QTest::newRow("1000 in 3") << 1000 << 3 << QList<int>{489, 489, 49} << QByteArray("U");
  QTest::newRow("960 in 2") << 960 << 2 << QList<int>{489, 489} << QByteArray("U");
  QTest::newRow("300 in 1") << 300 << 1 << QList<int>{309} << QByteArray("U");
  // Replies whose two leading letters are in lower case must work just the same.
  QTest::newRow("lower case") << 1000 << 3 << QList<int>{489, 489, 49} << QByteArray("u");
  QTest::newRow("one byte") << 1 << 1 << QList<int>{10} << QByteArray("U");
}

// The requests the camera sees, and the packet lengths the session waits for.
void TstCameraDownload::downloadsPacketByPacket() {
  QFETCH(int, size);
  QFETCH(int, count);
  QFETCH(QList<int>, lengths);
  QFETCH(QByteArray, start);
  Rig rig;
  rig.openAndShoot();
  const QByteArray picture = patternBytes(size);
  rig.feed(sizeReply(quint32(size), count, start == "u" ? "ur" : "UR"));
  QCOMPARE(rig.steps.last().at(0).toString(), QStringLiteral("Downloading picture..."));
  int offset = 0;
  for (int n = 1; n <= lengths.size(); ++n) {
    // Packet numbers start at 1 and go out low byte first. Comparing the whole buffer also shows
    // that the next packet is not requested before the current one has arrived.
    QCOMPARE(rig.take(), QByteArray("UE") + '\0' + le16(n) + '#');
    // Counts payload only, without the framing: for 1000 bytes it reads 1000, 520 and 40 before
    // the three packets.
    QCOMPARE(rig.camera.PictureBytesLeft(), size - offset);
    const QByteArray payload = picture.mid(offset, lengths.at(n - 1) - 9);
    const QByteArray packet = dataPacket(n, payload, start == "u" ? "uf" : "UF");
    QCOMPARE(packet.size(), lengths.at(n - 1));
    QCOMPARE(rig.pictures.size(), 0);
    rig.feed(packet);
    offset += int(payload.size());
  }
  // The last packet must not trigger a request for one more.
  QCOMPARE(rig.take(), QByteArray());
  QCOMPARE(rig.pictures.size(), 1);
  QCOMPARE(rig.pictures.at(0).at(0).toByteArray(), picture);
  QCOMPARE(rig.camera.PictureBytesLeft(), 0);
  // Done: the pass-through stays open until the session closes it.
  QCOMPARE(rig.camera.state(), State::Open);
  rig.camera.CloseLater();
  // Looks at the buffer directly, because the macro evaluates its expression repeatedly while it
  // waits and take() would empty the buffer on the first try.
  QTRY_COMPARE_WITH_TIMEOUT(rig.sent, kSub, 10000);
  QVERIFY(!rig.camera.CameraMode());
  QCOMPARE(rig.failures.size(), 0);
}

// The camera's bytes may come in any pieces, with the next packet right behind.
void TstCameraDownload::downloadArrivingInAnyCuts() {
  const QByteArray picture = patternBytes(700);
  // 700 bytes make a full packet of 480 and a last one of 220. The stream holds both packets
  // before either was requested, so the engine must keep its place when answers run ahead of its
  // requests.
  const QByteArray stream =
      sizeReply(700, 2) + dataPacket(1, picture.left(480)) + dataPacket(2, picture.mid(480));
  for (const QList<QByteArray> &reads : cuts(stream)) {
    Rig rig;
    rig.openAndShoot();
    for (const QByteArray &read : reads)
      rig.feed(read);
    // The explicit length of 12 keeps the zero bytes inside the two 6-byte requests; without it
    // the literal would end after "UE".
    QCOMPARE(rig.take(), QByteArray("UE\0\x01\0#UE\0\x02\0#", 12));
    QCOMPARE(rig.pictures.size(), 1);
    QCOMPARE(rig.pictures.at(0).at(0).toByteArray(), picture);
  }
}

void TstCameraDownload::nakReportsCameraNotConnected() {
  Rig rig;
  rig.camera.Shoot();
  rig.take();
  rig.feed("\x01" + kNak);
  QCOMPARE(rig.failures.size(), 1);
  QCOMPARE(rig.failure(), Failure::NotConnected);
  // Still open: the session closes it later, after telling the user.
  QVERIFY(rig.camera.CameraMode());
  // An acknowledgement arriving after the refusal must not start the shot after all.
  rig.feed(kAck);
  QCOMPARE(rig.take(), QByteArray());
  rig.camera.CloseLater();
  QTRY_COMPARE_WITH_TIMEOUT(rig.sent, kSub, 10000);
  QVERIFY(!rig.camera.CameraMode());
}

// Each row answers one stage further and then falls silent. The first expects no step text, since
// the first step is announced only once the camera-on is acknowledged.
void TstCameraDownload::silenceTimesOutInEveryWait_data() {
  QTest::addColumn<QByteArray>("answers");
  QTest::addColumn<QString>("step");
  QTest::newRow("no reply to camera-on") << QByteArray() << QString();
  QTest::newRow("no size reply") << kAck << QStringLiteral("Shooting picture");
  QTest::newRow("no first packet")
      << kAck + sizeReply(1000, 3) << QStringLiteral("Downloading picture...");
  QTest::newRow("late second packet")
      << kAck + sizeReply(1000, 3) + dataPacket(1, QByteArray(480, 'x'))
      << QStringLiteral("Downloading picture...");
  // Delivers 209 of the 489 bytes expected; a packet that stays incomplete must end in a time-out
  // like one that never came.
  QTest::newRow("short packet") << kAck + sizeReply(1000, 3) + dataPacket(1, QByteArray(200, 'x'))
                                << QStringLiteral("Downloading picture...");
}

void TstCameraDownload::silenceTimesOutInEveryWait() {
  QFETCH(QByteArray, answers);
  QFETCH(QString, step);
  Rig rig;
  rig.camera.Shoot();
  rig.feed(answers);
  QTRY_COMPARE_WITH_TIMEOUT(rig.failures.size(), 1, 20000);
  QCOMPARE(rig.failure(), Failure::Timeout);
  if (!step.isEmpty())
    QCOMPARE(rig.steps.last().at(0).toString(), step);
  // A time-out ends the download but leaves the pass-through open, so closing it is still up to
  // the caller.
  QCOMPARE(rig.camera.state(), State::Open);
  rig.take();
  // A packet that comes after all is no longer taken.
  rig.feed(dataPacket(2, QByteArray(480, 'y')));
  QCOMPARE(rig.pictures.size(), 0);
  rig.camera.CloseNow();
  // No waiting here: unlike CloseLater, CloseNow has sent the closing byte sequence by the time it
  // returns.
  QCOMPARE(rig.take(), kSub);
  QVERIFY(!rig.camera.CameraMode());
}

// Tests the limit itself and the first value above it. The last row is the largest unsigned value,
// which would turn into -1 as a signed 32-bit count.
void TstCameraDownload::hostileSizeIsRefused_data() {
  QTest::addColumn<quint32>("size");
  QTest::addColumn<bool>("refused");
  QTest::newRow("largest taken") << camera::kMaxPictureBytes << false;
  QTest::newRow("one more") << camera::kMaxPictureBytes + 1 << true;
  QTest::newRow("4 GB") << quint32(0xFFFFFFFF) << true;
}

void TstCameraDownload::hostileSizeIsRefused() {
  QFETCH(quint32, size);
  QFETCH(bool, refused);
  Rig rig;
  rig.openAndShoot();
  // The packet count is the same in each row, so the size alone decides between refusal and
  // download.
  rig.feed(sizeReply(size, 2));
  if (refused) {
    QCOMPARE(rig.failures.size(), 1);
    QCOMPARE(rig.failure(), Failure::TooLarge);
    // A refused size must not lead to a packet request.
    QCOMPARE(rig.take(), QByteArray());
    QCOMPARE(rig.camera.state(), State::Open);
  } else {
    QCOMPARE(rig.failures.size(), 0);
    QCOMPARE(rig.take(), QByteArray("UE\0\x01\0#", 6));
    QCOMPARE(rig.camera.PictureBytesLeft(), qint32(size));
  }
}

// No picture, or a count of nothing: the download ends without growing.
void TstCameraDownload::emptyAndCountlessRepliesStayBounded() {
  {
    Rig rig;
    rig.openAndShoot();
    rig.feed(sizeReply(0, 0));
    QCOMPARE(rig.take(), QByteArray("UE\0\x01\0#", 6));
    // Even a picture of no bytes is asked for with one request, and an empty packet completes it.
    // The 600 bytes behind that packet must not end up in the picture.
    rig.feed(dataPacket(1, {}) + QByteArray(600, 'z'));
    QCOMPARE(rig.pictures.size(), 1);
    QCOMPARE(rig.pictures.at(0).at(0).toByteArray(), QByteArray());
  }
  {
    Rig rig;
    rig.openAndShoot();
    // With a count of 0 the usual 480-byte split does not apply: all 1200 bytes are expected as
    // the payload of packet 1.
    rig.feed(sizeReply(1200, 0));
    QCOMPARE(rig.take(), QByteArray("UE\0\x01\0#", 6));
    // Without a count the whole picture is one packet.
    rig.feed(dataPacket(1, patternBytes(1200)));
    QCOMPARE(rig.pictures.size(), 1);
    QCOMPARE(rig.pictures.at(0).at(0).toByteArray(), patternBytes(1200));
  }
}

void TstCameraDownload::stopEndsTheDownloadQuietly() {
  Rig rig;
  rig.openAndShoot();
  rig.feed(sizeReply(1000, 3) + dataPacket(1, QByteArray(480, 'a')));
  rig.take();
  rig.camera.Stop();
  QVERIFY(rig.camera.CameraMode());
  rig.feed(dataPacket(2, QByteArray(480, 'b')));
  // Waits twice as long as a packet may take, so a packet timer still running after Stop would
  // show up as a failure.
  QTest::qWait(int(ticks(2 * CameraDownload::kPacketTicks).count()));
  QCOMPARE(rig.take(), QByteArray());
  QCOMPARE(rig.failures.size(), 0);
  QCOMPARE(rig.pictures.size(), 0);
  rig.camera.CloseNow();
  QCOMPARE(rig.take(), kSub);
}

// A shot asked for while the pass-through is still open after the last one:
// the close goes out in its own time, and the new camera-on right behind it.
void TstCameraDownload::shootWhileClosingWaitsForTheClose() {
  Rig rig;
  rig.openAndShoot();
  rig.feed(sizeReply(100, 1) + dataPacket(1, patternBytes(100)));
  rig.take();
  rig.camera.CloseLater();
  rig.camera.Shoot();
  // Neither the delayed close nor the new shot may send anything at once.
  QCOMPARE(rig.take(), QByteArray());
  // The exact sequence matters: the close first, then a single camera-on, with nothing between
  // them.
  QTRY_COMPARE_WITH_TIMEOUT(rig.sent, kSub + kCameraOn, 10000);
  QCOMPARE(rig.camera.state(), State::Requested);
  rig.take();
  rig.feed(kAck);
  // The '3' is written as \x33 because a plain 3 after \0 would be read as part of the octal
  // escape, giving one byte instead of two.
  QCOMPARE(rig.take(), QByteArray("UH\0\x33\xE0\x01#", 7));
  // With nothing closing it (a picture that could not be kept), a shot closes first too.
  Rig held;
  held.openAndShoot();
  held.feed(sizeReply(10, 1) + dataPacket(1, patternBytes(10)));
  held.take();
  held.camera.Shoot();
  QCOMPARE(held.camera.state(), State::Closing);
  QTRY_COMPARE_WITH_TIMEOUT(held.sent, kSub + kCameraOn, 10000);
  QCOMPARE(held.failures.size(), 0);
}

void TstCameraDownload::linkLossForgetsEverything() {
  // Loses the link at each stage in turn: before the acknowledgement, before the size reply,
  // before the first packet and before the second.
  const QList<QByteArray> states = {{},
                                    kAck,
                                    kAck + sizeReply(1000, 3),
                                    kAck + sizeReply(1000, 3) +
                                        dataPacket(1, QByteArray(480, 'a'))};
  for (const QByteArray &answers : states) {
    Rig rig;
    rig.camera.Shoot();
    rig.feed(answers);
    rig.take();
    rig.camera.LinkLost();
    QVERIFY(!rig.camera.CameraMode());
    // Offers an answer for every stage at once, so a trigger left over from before the loss would
    // react to one of them.
    rig.feed(kAck + kNak + sizeReply(10, 1) + dataPacket(2, QByteArray(480, 'b')));
    // Outlasts the reply wait by 20 ticks to catch a timer that survived the loss. The empty
    // buffer afterwards also shows that no close is sent over a lost link.
    QTest::qWait(int(ticks(CameraDownload::kReplyTicks + 20).count()));
    QCOMPARE(rig.take(), QByteArray());
    QCOMPARE(rig.failures.size(), 0);
    QCOMPARE(rig.pictures.size(), 0);
  }
}

// The step text is put in front unchanged, so "Downloading picture..." keeps its dots in the
// middle of the sentence.
void TstCameraDownload::messages() {
  QCOMPARE(CameraDownload::message(Failure::NotConnected, "Initializing camera"),
           QStringLiteral("Initializing camera failed, camera not connected!"));
  QCOMPARE(CameraDownload::message(Failure::Timeout, "Downloading picture..."),
           QStringLiteral("Downloading picture... failed, timeout occured!"));
  QCOMPARE(CameraDownload::message(Failure::TooLarge, "Shooting picture"),
           QStringLiteral("Shooting picture failed, picture too large!"));
}

// Supplies an event loop without a GUI, which the timed waits need and which lets the test run
// without a display.
QTEST_GUILESS_MAIN(TstCameraDownload)
#include "tst_cameradownload.moc"
