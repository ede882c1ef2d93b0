/*
 * Drives the camera commands of a main window against a logger whose side of the conversation the
 * test writes itself. Most tests start by linking a session and sending a banner, which sets the
 * firmware version and mode that Show is judged by. From there a test clicks a command, checks the
 * bytes that reach the logger, answers with an acknowledgement or a picture, and checks which
 * commands are enabled. Those steps depend on their order, because each answer from the logger
 * releases the next request.
 */
#include "dialogs/postedmessages.h"
#include "main/application.h"
#include "main/mainfrm.h"
#include "platform/paths.h"
#include "platform/ticks.h"
#include "session/childfrm.h"

#include "camerapictures.h"
#include "fakecamera.h"
#include "mainwindowfixture.h"

#include <QAction>
#include <QLabel>
#include <QTest>
#include <QToolButton>

#include <memory>

using namespace qrl;
using namespace fakecamera;

namespace {
// Expected when Show is used while the logger sits at a menu prompt; the text must match the
// prompt exactly.
const QString kRunningModeText = QStringLiteral(
    "Please quit the \"Logger Configuration Menu\" and return to \"Running-mode\" and try again!");
} // namespace

// The camera commands of the main window, made visible through the seam a
// "Y" logger model would open, on a session whose logger the test plays.
class TestMainFrmCamera : public MainWindowFixture {
  Q_OBJECT
  std::unique_ptr<Player> camera;

  // A main window showing the camera commands, one session linked to the
  // test's logger, which has announced `banner`.
  void open(const QByteArray &banner) {
    openLinkedSession("cam.zvc", {}, [this] { frame->CameraCommandsShown = true; });
    // A failed check inside the helper returns from the helper alone, so the failure has to be
    // asked for here before the session is used.
    if (QTest::currentTestFailed())
      return;
    QTRY_VERIFY_WITH_TIMEOUT(session->StatusLab->text().endsWith("[CONNECTED]"), 5000);
    logger->write(banner);
    // The version becomes positive once the banner has been read, so callers can click Show
    // without racing the parser.
    QTRY_VERIFY_WITH_TIMEOUT(session->LoggerVersion > 0, 5000);
    camera = std::make_unique<Player>(Player{*logger});
  }

  // True needs both enabled. If just one is, a warning is logged and the result is false.
  bool enabled(QAction *item, QToolButton *button) const {
    // Menu item and button always agree.
    if (item->isEnabled() != button->isEnabled())
      qWarning("%s and its button disagree", qPrintable(item->objectName()));
    return item->isEnabled() && button->isEnabled();
  }

private slots:
  void init() { setUpWindow(); }
  // Runs after each test and each data row. The player was built on the logger, so it goes before
  // the fixture is torn down.
  void cleanup() {
    frame.reset();
    camera.reset();
    tearDownWindow();
  }

  void hiddenForTheLoggerModel();
  void showChecksVersionAndMode_data();
  void showChecksVersionAndMode();
  void buttonsRunTheWholeCamera();
  void commandsWaitForTheClose();
  void showWaitsForTransfers();
};

void TestMainFrmCamera::hiddenForTheLoggerModel() {
  TMainFrm plain(QStringList{});
  plain.UpdateCommandState();
  QVERIFY(!plain.CameraCommandsShown);
  QVERIFY(!plain.mnuCamera->isVisible());
  // The window is never shown, so isVisible() would be false for any button. isVisibleTo() tells
  // whether the button itself is hidden.
  for (QToolButton *button :
       {plain.btnCameraShow, plain.btnCameraHide, plain.btnCameraShoot, plain.btnCameraSave})
    QVERIFY(!button->isVisibleTo(&plain));
}

void TestMainFrmCamera::showChecksVersionAndMode_data() {
  QTest::addColumn<QByteArray>("banner");
  QTest::addColumn<QString>("message");
  QTest::newRow("1.85") << QByteArray("Logger Version 1.85 Build 3\r\nRunning\r\n")
                        << QStringLiteral("Camera feature requires firmware V1.9 at least!");
  QTest::newRow("menu") << QByteArray("Logger Version 1.9 Build 3\r\nSelect [0]: ")
                        << kRunningModeText;
  QTest::newRow("running") << QByteArray("Logger Version 1.9 Build 3\r\nRunning\r\n") << QString();
}

void TestMainFrmCamera::showChecksVersionAndMode() {
  QFETCH(QByteArray, banner);
  QFETCH(QString, message);
  open(banner);
  QTRY_VERIFY(frame->mnuCamera->isVisible());
  // Show is enabled in every row, even for 1.85: version and mode are checked at the click, not by
  // greying the command.
  QVERIFY(enabled(frame->mnuCameraShow, frame->btnCameraShow));
  QVERIFY(!enabled(frame->mnuCameraHide, frame->btnCameraHide));
  frame->btnCameraShow->click();
  if (message.isEmpty()) {
    QVERIFY(prompts->messages.isEmpty());
    QVERIFY(session->cameraShown());
    QVERIFY(camera->expect(kCameraOn));
    QVERIFY(!enabled(frame->mnuCameraShow, frame->btnCameraShow));
    QVERIFY(enabled(frame->mnuCameraHide, frame->btnCameraHide));
    QVERIFY(!enabled(frame->mnuCameraShoot, frame->btnCameraShoot)); // the strip is up
  } else {
    QCOMPARE(prompts->messages, QStringList{message});
    QVERIFY(!session->cameraShown());
    // A refusal must also leave the link untouched, with no camera bytes sent.
    QVERIFY(camera->quietFor(10));
  }
}

void TestMainFrmCamera::buttonsRunTheWholeCamera() {
  open("Logger Version 1.9 Build 3\r\nRunning\r\n");
  // The size is picked before Show, and both picture requests below are expected to carry '1', so
  // the choice outlasts a second shot.
  frame->mnuCamera128pClick(frame->CameraSizeItems[0]);
  frame->btnCameraShow->click();
  QVERIFY(camera->expect(kCameraOn));
  logger->write(kAck);
  QVERIFY(camera->expect(takePicture('1')));
  const QByteArray jpeg = CameraPictures::encodeJpeg(160, 128);
  QVERIFY(camera->serve(jpeg));
  QTRY_VERIFY(enabled(frame->mnuCameraSave, frame->btnCameraSave));
  QVERIFY(enabled(frame->mnuCameraShoot, frame->btnCameraShoot));

  const QString saved = env->path("picture.jpg");
  // The answer is queued before the click because the file dialog is answered while the click is
  // being handled.
  prompts->fileAnswers << saved;
  frame->btnCameraSave->click();
  QCOMPARE(prompts->fileDialogs, QStringList{QStringLiteral("Save picture as...")});
  // The file must equal the served bytes exactly, so a picture decoded and encoded again would
  // fail here.
  QCOMPARE(readFile(saved), jpeg);

  // Shoot again from the menu: the last close, then the new camera-on.
  frame->mnuCameraShoot->trigger();
  QVERIFY(!enabled(frame->mnuCameraShoot, frame->btnCameraShoot));
  QVERIFY(camera->expect(kSub + kCameraOn));
  logger->write(kAck);
  QVERIFY(camera->expect(takePicture('1')));
  QVERIFY(camera->serve(jpeg));
  QTRY_VERIFY(enabled(frame->mnuCameraSave, frame->btnCameraSave));

  frame->btnCameraHide->click();
  QVERIFY(!session->cameraShown());
  QVERIFY(session->terminalShown());
  // Hide ends with the close and a carriage return, whereas Shoot above followed the close with a
  // new camera-on.
  QVERIFY(camera->expect(kSub + "\r"));
  QTRY_VERIFY(enabled(frame->mnuCameraShow, frame->btnCameraShow));
  QTRY_COMPARE(pendingMessages(), 0);
  QVERIFY(prompts->messages.isEmpty());
}

// Between Hide and the pass-through's close nothing may use the link, and the
// window answers all the while.
void TestMainFrmCamera::commandsWaitForTheClose() {
  open("Logger Version 1.9 Build 3\r\nRunning\r\n");
  frame->mnuCameraShow->trigger();
  QVERIFY(camera->expect(kCameraOn));
  // The camera-on has not been acknowledged yet, so this hides the camera in the middle of its
  // start.
  frame->mnuCameraHide->trigger();
  QVERIFY(session->cameraClosing());
  QVERIFY(!frame->mnuCamera->isEnabled());
  for (QToolButton *button :
       {frame->btnCameraShow, frame->btnCameraHide, frame->btnCameraShoot, frame->btnCameraSave})
    QVERIFY(!button->isEnabled());
  QVERIFY(!frame->mnuYmodemSend->isEnabled());
  QVERIFY(!frame->mnuUpdateCFG->isEnabled());
  QVERIFY(!frame->mnuUpgradeFW->isEnabled());
  // Disconnect stays available, so the user can still drop the link during the close.
  QVERIFY(frame->mnuDisconnect->isEnabled());
  QVERIFY(camera->expect(kSub + "\r"));
  QTRY_VERIFY(frame->mnuCamera->isEnabled());
  QVERIFY(enabled(frame->mnuCameraShow, frame->btnCameraShow));
  QVERIFY(frame->mnuYmodemSend->isEnabled());
}

// The camera's bytes must not go into a maintenance transfer's stream.
void TestMainFrmCamera::showWaitsForTransfers() {
  open("Logger Version 1.9 Build 3\r\nRunning\r\n");
  writeFile(env->path("a.cfg"), QByteArray(3000, 'c'));
  session->StartConfigUpdate(env->path("a.cfg"));
  // The update was started on the session directly, not through a menu command, so the command
  // state is refreshed by hand.
  frame->UpdateCommandState();
  QVERIFY(camera->expect(QByteArray("\x01\xA3\x04", 3)));
  QVERIFY(!enabled(frame->mnuCameraShow, frame->btnCameraShow)); // request pending
  // The acknowledgement moves the update from its request to sending, and Show must stay disabled
  // in both phases.
  logger->write(kAck);
  QTRY_VERIFY(session->progressShown());
  QVERIFY(!enabled(frame->mnuCameraShow, frame->btnCameraShow)); // sending
  session->CancelXfrBtnClick();
  // Checked without waiting: cancelling must give Show back before the call returns.
  QVERIFY(enabled(frame->mnuCameraShow, frame->btnCameraShow));
}

// Written out in place of QTEST_MAIN so that the tests run under the program's own application
// class, which must exist before any widget is made.
int main(int argc, char **argv) {
  qrl::TApplication app(argc, argv);
  TestMainFrmCamera test;
  return QTest::qExec(&test, argc, argv);
}

#include "tst_mainfrm_camera.moc"
