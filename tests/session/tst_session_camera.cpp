#include "comms/port.h"
#include "dialogs/postedmessages.h"
#include "maintenance/camerawire.h"
#include "platform/paths.h"
#include "platform/ticks.h"
#include "session/childfrm.h"
#include "session/pictureview.h"
#include "view/terminalwidget.h"

#include "camerapictures.h"
#include "fakecamera.h"
#include "sessionfixture.h"
#include "testfiles.h"

#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QTest>

#include <memory>

using namespace qrl;
using State = CameraDownload::State;

namespace {
using namespace fakecamera;
} // namespace

// The camera from a session window: against the logger simulator's pass-through
// with real JPEGs, and against a camera the test plays on a loopback socket
// where the moment of each reply matters.
class TestSessionCamera : public SessionFixture {
  Q_OBJECT
  std::unique_ptr<fakecamera::Player> camera;

  void openSimSession(const QStringList &faults = {}) { linkToSimulator(faults, {640, 480}); }

  void openFakeSession() {
    connectToFakeLogger({640, 480});
    QTRY_VERIFY_WITH_TIMEOUT(session->StatusLab->text().endsWith("[CONNECTED]"), 5000);
    camera = std::make_unique<fakecamera::Player>(fakecamera::Player{*logger});
  }

  bool expect(const QByteArray &bytes) { return camera->expect(bytes); }
  bool quietFor(int count) { return camera->quietFor(count); }

  // Camera panel up, camera-on accepted, take-picture command in.
  void showAndAccept() {
    session->CameraShow();
    QVERIFY(!session->CameraPanel->isHidden());
    QVERIFY(session->AdTerminal->isHidden());
    QVERIFY(expect(kCameraOn));
    QCOMPARE(session->ProgressTitle->text(), QStringLiteral("Initializing camera, Please wait..."));
    logger->write(kAck);
    QVERIFY(expect(takePicture('3')));
    QTRY_COMPARE(session->OperationTitle, QStringLiteral("Shooting picture"));
  }
  void serve(const QByteArray &jpeg, int stopBefore = 0) {
    QVERIFY(camera->serve(jpeg, stopBefore));
  }
  // `count` boxes have been shown and closed.
  void closeMessages(int count = 1) {
    QTRY_COMPARE_WITH_TIMEOUT(prompts->messages.size(), count, 20000);
    QTRY_COMPARE_WITH_TIMEOUT(pendingMessages(), 0, 10000);
  }

private slots:
  void init() { setUpSession(); }
  void cleanup() {
    session.reset();
    camera.reset();
    tearDownSession();
  }

  void simPictureShownAndSaved_data();
  void simPictureShownAndSaved();
  void refusedCameraClosesLater();
  void latePacketTimesOut();
  void hostileSizeIsRefused();
  void hideDuringDownload();
  void keysDuringHideWaitFollowTheClose();
  void shootWhileClosing();
  void damagedPictureIsNotShown();
  void unwritableWorkingFile();
  void linkDropsInEveryState_data();
  void linkDropsInEveryState();
  void windowClosedDuringHideWait();
  void downloadRightAfterAConfigurationUpdate();
};

void TestSessionCamera::simPictureShownAndSaved_data() {
  QTest::addColumn<int>("cameraSize");
  QTest::addColumn<QSize>("picture");
  QTest::newRow("160x128") << 128 << QSize(160, 128);
  QTest::newRow("1280x1024") << 1024 << QSize(1280, 1024);
}

void TestSessionCamera::simPictureShownAndSaved() {
  QFETCH(int, cameraSize);
  QFETCH(QSize, picture);
  openSimSession();
  host->cameraSize = cameraSize;
  session->show();
  session->CameraShow();
  QTRY_VERIFY_WITH_TIMEOUT(session->pictureWidth() > 0, 60000);
  QVERIFY(!session->progressShown());
  const QImage image = session->CameraImage->picture();
  QCOMPARE(image.size(), picture);
  const QColor pixel = image.pixelColor(picture.width() / 2, picture.height() / 4);
  QVERIFY2(qAbs(pixel.red() - 128) < 12 && qAbs(pixel.green() - 64) < 12, qPrintable(pixel.name()));
  // The working file holds the camera's JPEG exactly.
  const QByteArray jpeg = CameraPictures::encodeJpeg(picture.width(), picture.height());
  QCOMPARE(readFile(workingPictureFile()), jpeg);
  QCOMPARE(workingPictureFile(), env->path("bin/qrl-terminal.jpg"));

  // Centred; a picture larger than the panel is scaled down with its aspect.
  const QRect shown = session->CameraImage->pictureRect();
  const QRect view = session->CameraImage->rect();
  QVERIFY(view.contains(shown));
  QVERIFY(qAbs(shown.center().x() - view.center().x()) <= 1);
  QVERIFY(qAbs(shown.center().y() - view.center().y()) <= 1);
  if (picture.width() <= view.width() && picture.height() <= view.height()) {
    QCOMPARE(shown.size(), picture);
  } else {
    QVERIFY(shown.width() == view.width() || shown.height() == view.height());
    QVERIFY(qAbs(double(shown.width()) / shown.height() - 1.25) < 0.01);
  }

  const QString saved = env->path("saved.jpg");
  prompts->fileAnswers << saved;
  session->SavePicture();
  QCOMPARE(prompts->fileDialogs.size(), 1);
  QCOMPARE(readFile(saved), readFile(workingPictureFile()));
  // The pass-through closes by itself, without a word.
  QTRY_VERIFY_WITH_TIMEOUT(!session->CameraMode(), 10000);
  QVERIFY(prompts->messages.isEmpty());
}

void TestSessionCamera::refusedCameraClosesLater() {
  openFakeSession();
  session->CameraShow();
  QVERIFY(!session->terminalActive());
  QVERIFY(expect(kCameraOn));
  QVERIFY(!session->terminalActive());
  logger->write(kNak);
  closeMessages();
  QCOMPARE(prompts->messages,
           QStringList{QStringLiteral("Initializing camera failed, camera not connected!")});
  QVERIFY(!session->progressShown());
  // The terminal stays off behind the camera panel; the close follows in 90 ticks.
  QVERIFY(!session->terminalActive());
  QVERIFY(session->CameraMode());
  QVERIFY(expect(kSub));
  QVERIFY(!session->CameraMode());
}

void TestSessionCamera::latePacketTimesOut() {
  openFakeSession();
  showAndAccept();
  const QByteArray jpeg = CameraPictures::encodeJpeg(64, 64);
  serve(jpeg, 2);
  closeMessages();
  QCOMPARE(prompts->messages,
           QStringList{QStringLiteral("Downloading picture... failed, timeout occured!")});
  QVERIFY(expect(kSub));
  QVERIFY(!session->CameraMode());
  QVERIFY(!session->progressShown());
  QCOMPARE(session->pictureWidth(), 0);
}

void TestSessionCamera::hostileSizeIsRefused() {
  openFakeSession();
  showAndAccept();
  logger->write(sizeReply(camera::kMaxPictureBytes + 1, 60000));
  closeMessages();
  QCOMPARE(prompts->messages,
           QStringList{QStringLiteral("Shooting picture failed, picture too large!")});
  // Closed as after a time-out: no packet asked for.
  QVERIFY(expect(kSub));
  QVERIFY(!session->CameraMode());
  QVERIFY(!session->progressShown());
  QVERIFY(quietFor(20));
}

void TestSessionCamera::hideDuringDownload() {
  openFakeSession();
  showAndAccept();
  serve(CameraPictures::encodeJpeg(64, 64), 2);
  session->CameraHide();
  QVERIFY(session->CameraPanel->isHidden());
  QVERIFY(!session->AdTerminal->isHidden());
  QVERIFY(session->terminalActive());
  QVERIFY(!session->progressShown());
  QVERIFY(session->cameraClosing());
  QCOMPARE(session->cursor().shape(), Qt::WaitCursor);
  // The late packet is taken by nobody; nothing more is asked for.
  logger->write(dataPacket(2, QByteArray(480, 'x')));
  QVERIFY(expect(kSub + "\r"));
  QVERIFY(!session->cameraClosing());
  QVERIFY(!session->CameraMode());
  QCOMPARE(session->cursor().shape(), Qt::ArrowCursor);
  // The 90-tick close of the abort does not send a second one.
  QVERIFY(quietFor(2 * CameraDownload::kClosingTicks));
  QVERIFY(prompts->messages.isEmpty());
}

// Keys typed and text pasted while Hide waits go to the logger after the
// pass-through is closed, in the order given, never to the camera.
void TestSessionCamera::keysDuringHideWaitFollowTheClose() {
  openFakeSession();
  showAndAccept();
  serve(CameraPictures::encodeJpeg(32, 32));
  QTRY_VERIFY(session->pictureWidth() > 0);
  session->CameraHide();
  QVERIFY(session->cameraClosing());
  QTest::keyClicks(session->AdTerminal, "ab");
  QGuiApplication::clipboard()->setText(QStringLiteral("cd"));
  session->EditPasteItemClick();
  QTest::keyClicks(session->AdTerminal, "e");
  QVERIFY(quietFor(2));
  QVERIFY(expect(kSub + "\r" + "abcde"));
  QVERIFY(!session->cameraClosing());
  // Once closed, typing goes straight out again.
  QTest::keyClicks(session->AdTerminal, "f");
  QVERIFY(expect("f"));
}

void TestSessionCamera::shootWhileClosing() {
  openFakeSession();
  showAndAccept();
  const QByteArray jpeg = CameraPictures::encodeJpeg(32, 32);
  serve(jpeg);
  QTRY_VERIFY(session->pictureWidth() > 0);
  QVERIFY(session->CameraMode());
  session->CameraShoot();
  QCOMPARE(session->OperationTitle, QStringLiteral("Initializing camera"));
  QVERIFY(session->progressShown());
  // The close goes out when it was due, the new camera-on right behind it.
  QVERIFY(expect(kSub + kCameraOn));
  logger->write(kAck);
  QVERIFY(expect(takePicture('3')));
  QCOMPARE(pendingMessages(), 0);
  QVERIFY(prompts->messages.isEmpty());
}

void TestSessionCamera::damagedPictureIsNotShown() {
  openFakeSession();
  showAndAccept();
  const QByteArray good = CameraPictures::encodeJpeg(64, 64);
  const QByteArray truncated = good.left(good.size() - 100);
  serve(truncated);
  closeMessages();
  QCOMPARE(prompts->messages.size(), 1);
  QVERIFY2(prompts->messages.at(0).startsWith("Downloading picture... failed, "),
           qPrintable(prompts->messages.at(0)));
  QCOMPARE(session->pictureWidth(), 0);
  QVERIFY(!session->progressShown());
  // What came is kept; the pass-through stays open until the camera is hidden.
  QCOMPARE(readFile(workingPictureFile()), truncated);
  QVERIFY(quietFor(2 * CameraDownload::kClosingTicks));
  QVERIFY(session->CameraMode());
  session->CameraHide();
  QVERIFY(expect(kSub + "\r"));
}

void TestSessionCamera::unwritableWorkingFile() {
  QVERIFY(QDir().mkpath(workingPictureFile()));
  openFakeSession();
  showAndAccept();
  serve(CameraPictures::encodeJpeg(32, 32));
  closeMessages();
  QCOMPARE(prompts->messages,
           QStringList{QStringLiteral("Cannot create file %1.").arg(workingPictureFile())});
  QCOMPARE(session->pictureWidth(), 0);
  QVERIFY(session->CameraMode());
}

void TestSessionCamera::linkDropsInEveryState_data() {
  QTest::addColumn<int>("state");
  QTest::addColumn<QString>("failedStep"); // empty: nothing was on its way
  QTest::newRow("camera requested") << 0 << "Initializing camera";
  QTest::newRow("shooting") << 1 << "Shooting picture";
  QTest::newRow("downloading") << 2 << "Downloading picture...";
  QTest::newRow("closing") << 3 << "";
  QTest::newRow("hide wait") << 4 << "";
}

void TestSessionCamera::linkDropsInEveryState() {
  QFETCH(int, state);
  QFETCH(QString, failedStep);
  openFakeSession();
  session->CameraShow();
  QVERIFY(expect(kCameraOn));
  if (state >= 1) {
    logger->write(kAck);
    QVERIFY(expect(takePicture('3')));
  }
  if (state == 2)
    serve(CameraPictures::encodeJpeg(64, 64), 2);
  if (state == 3) {
    serve(CameraPictures::encodeJpeg(32, 32));
    QTRY_COMPARE(session->Camera->state(), State::Closing);
  }
  if (state == 4) {
    session->CameraHide();
    QVERIFY(session->cameraClosing());
  }
  logger->hangUp();
  QTRY_VERIFY_WITH_TIMEOUT(!session->portOpen(), 10000);
  QVERIFY(!session->CameraMode());
  QVERIFY(!session->cameraClosing());
  QVERIFY(session->CameraPanel->isHidden());
  QVERIFY(!session->progressShown());
  // No wait left to expire into a closed port.
  QTest::qWait(int(ticks(CameraDownload::kReplyTicks + 20).count()));
  QCOMPARE(pendingMessages(), 0);
  // A step on its way failed with the link's reason; after it, nothing to say.
  const QStringList failure{failedStep +
                            " failed, link lost: " + session->ApdComPort->lossReason() + "!"};
  QCOMPARE(prompts->messages, failedStep.isEmpty() ? QStringList() : failure);
  QCOMPARE(prompts->warnings, prompts->messages);
  QVERIFY(prompts->errors.isEmpty());
}

// A window closed while the camera's close waits: its own goodbye and nothing else.
void TestSessionCamera::windowClosedDuringHideWait() {
  openFakeSession();
  showAndAccept();
  session->CameraHide();
  QVERIFY(session->cameraClosing());
  session.reset();
  logger->drain(int(scaled(std::chrono::milliseconds{6000}).count()));
  QCOMPARE(logger->received.mid(camera->seen), kSub);
}

// The maintenance exchange's replies and waits are its own: the camera's
// packets after it are asked for one after another as ever.
void TestSessionCamera::downloadRightAfterAConfigurationUpdate() {
  openFakeSession();
  const QByteArray config("LOG=1\r\nRATE=60\r\n");
  writeFile(env->path("small.cfg"), config);
  session->StartConfigUpdate(env->path("small.cfg"));
  QVERIFY(expect(QByteArray("\x01\xA3\x04", 3)));
  logger->write(kAck);
  QVERIFY(expect(MaintenanceExchange::header(
                     MaintenanceExchange::remoteFileName(MaintenanceKind::Configuration,
                                                         env->path("small.cfg"), session->LoggerSN),
                     config.size()) +
                 config));
  logger->write(kAck);
  closeMessages();
  QCOMPARE(prompts->messages, QStringList{QStringLiteral("Updating configuration succeeded!")});

  showAndAccept();
  const QByteArray jpeg = CameraPictures::encodeJpeg(64, 48);
  QVERIFY(packetCount(jpeg.size()) >= 3);
  serve(jpeg);
  QTRY_VERIFY(session->pictureWidth() > 0);
  QCOMPARE(session->CameraImage->jpeg(), jpeg);
  QCOMPARE(prompts->messages.size(), 1);
}

QTEST_MAIN(TestSessionCamera)
#include "tst_session_camera.moc"
