// The session side of the camera: the camera panel that covers the terminal,
// and what the user sees of the exchange CameraDownload carries out.
#include "session/childfrm.h"

#include "comms/port.h"
#include "comms/porterror.h"
#include "dialogs/filedialog.h"
#include "dialogs/postedmessages.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/savefile.h"
#include "platform/ticks.h"
#include "session/pictureview.h"
#include "session/sessionhost.h"
#include "view/jpegdecoder.h"
#include "view/terminalwidget.h"

#include <QFrame>
#include <QProgressBar>
#include <QTimer>

#include <utility>

namespace qrl {
namespace {
// Hiding the camera gives the camera this long before the pass-through closes.
constexpr std::chrono::milliseconds kHideWait{5000};
// At most this often the download's progress is drawn.
constexpr std::chrono::milliseconds kProgressPace{50};
} // namespace

void TChildFrm::createCamera() {
  Camera = new CameraDownload(
      ApdComPort->triggers(), [this](const QByteArray &bytes) { sendNow(bytes); },
      [] { return MainFrm ? MainFrm->CameraSize() : 480; }, this);
  connect(Camera, &CameraDownload::stepStarted, this, &TChildFrm::CameraStepStarted);
  connect(Camera, &CameraDownload::packetProgress, this, &TChildFrm::CameraPacketProgress);
  connect(Camera, &CameraDownload::failed, this, &TChildFrm::CameraFailed);
  connect(Camera, &CameraDownload::pictureComplete, this, &TChildFrm::CameraPictureComplete);
  connect(ApdComPort, &TApdWinsockPort::portClosed, this, &TChildFrm::CameraLinkLost);
  // The bar repaints at once when its value changes; a picture of thousands of
  // packets would spend more time drawing it than fetching them.
  CameraProgressPace = new QTimer(this);
  CameraProgressPace->setSingleShot(true);
  CameraProgressPace->setInterval(kProgressPace);
  connect(CameraProgressPace, &QTimer::timeout, this,
          [this] { ProgressBar->setValue(CameraProgressValue); });
  CameraHideWait = new QTimer(this);
  CameraHideWait->setSingleShot(true);
  connect(CameraHideWait, &QTimer::timeout, this, &TChildFrm::finishCameraHide);
}

bool TChildFrm::CameraMode() const { return Camera->CameraMode(); }
bool TChildFrm::cameraShown() const { return !CameraPanel->isHidden(); }
bool TChildFrm::cameraClosing() const { return CameraHideWait->isActive(); }
int TChildFrm::pictureWidth() const { return CameraImage->picture().width(); }

void TChildFrm::sendNow(const QByteArray &bytes) {
  try {
    ApdComPort->PutBlock(bytes.constData(), int(bytes.size()));
    ApdComPort->ProcessCommunications();
  } catch (const PortError &error) {
    // The exchange goes on and ends through its own time-out.
    postWarning(this, error.message());
  }
}

void TChildFrm::CameraShow() {
  AdTerminal->clearAll();
  SetTerminalActive(false);
  AdTerminal->hide();
  CameraPanel->show();
  // The camera owns the link while its panel is up.
  Maintenance->holdBlocks(true);
  CameraShoot();
}

// The strip is not painted on the spot: nothing here blocks the window, so it
// shows at the next pass of the loop, and the shot does not wait for the paint.
void TChildFrm::CameraShoot() {
  clearTransferNote();
  ShowProgress(CameraDownload::kInitializingTitle, true);
  Camera->Shoot();
  updateCommands();
}

void TChildFrm::CameraHide() {
  if (CameraPanel->isHidden()) {
    updateCommands();
    return;
  }
  setCursor(Qt::WaitCursor);
  CameraPanel->hide();
  CancelXfrBtnClick();
  // The wait below closes the pass-through, not the one Abort armed.
  Camera->Stop();
  Maintenance->holdBlocks(false);
  AdTerminal->clearAll();
  AdTerminal->show();
  AdTerminal->setActive(true);
  AdTerminal->setFocus();
  if (!Camera->CameraMode()) {
    finishCameraHide();
    return;
  }
  // The window stays responsive meanwhile; the camera and transfer commands
  // wait for the close.
  CameraHideWait->start(scaled(kHideWait));
  updateCommands();
}

void TChildFrm::finishCameraHide() {
  CameraHideWait->stop();
  unsetCursor();
  if (portOpen()) {
    Camera->CloseNow();
    sendNow("\r");
    m_held->release();
  } else {
    m_held->drop();
    Camera->LinkLost();
  }
  updateCommands();
}

void TChildFrm::CameraStepStarted(const QString &title) { ShowProgress(title, true); }

void TChildFrm::CameraPacketProgress(int number, int count) {
  ProgressBar->setMaximum(count);
  CameraProgressValue = std::min(number, count);
  if (CameraProgressPace->isActive())
    return;
  ProgressBar->setValue(CameraProgressValue);
  CameraProgressPace->start();
}

void TChildFrm::CameraFailed(CameraDownload::Failure failure) {
  using Failure = CameraDownload::Failure;
  if (failure == Failure::NotConnected) {
    ApdComPort->FlushOutBuffer();
    // The logger refused: nothing is in flight, the pass-through closes later.
    postWarning(this, CameraDownload::message(failure, OperationTitle), [this] {
      EndProgress();
      Camera->CloseLater();
    });
    return;
  }
  ApdComPort->FlushIfHeld();
  if (!progressShown()) {
    Camera->CloseNow();
    updateCommands();
    return;
  }
  postWarning(this, CameraDownload::message(failure, OperationTitle), [this] {
    Camera->CloseNow();
    EndProgress();
  });
}

void TChildFrm::CameraPictureComplete(const QByteArray &jpeg) {
  EndProgress();
  // A picture that cannot be kept or shown leaves the pass-through open, as
  // it was, and the panel empty rather than showing the last picture.
  CameraImage->clear();
  QString problem;
  try {
    saveWholeFile(workingPictureFile(), jpeg);
    JpegDecoder decoder;
    const QImage image = decoder.decode(jpeg);
    if (image.isNull())
      problem = QStringLiteral("%1 failed, %2!").arg(OperationTitle, decoder.error());
    else
      CameraImage->setPicture(image, jpeg);
  } catch (const FileError &error) {
    problem = error.message();
  }
  updateCommands();
  if (!problem.isEmpty()) {
    postWarning(this, problem);
    return;
  }
  Camera->CloseLater();
}

// A link that went away took the pass-through with it.
void TChildFrm::CameraLinkLost() {
  // A picture on its way is a transfer the link's end cut short.
  const bool downloading = progressShown() && Camera->CameraMode() &&
                           Camera->state() != CameraDownload::State::Open &&
                           Camera->state() != CameraDownload::State::Closing;
  Camera->LinkLost();
  if (downloading)
    reportLinkLost();
  if (CameraHideWait->isActive())
    finishCameraHide();
  if (!CameraPanel->isHidden()) {
    CameraPanel->hide();
    AdTerminal->show();
  }
  Maintenance->holdBlocks(false);
}

void TChildFrm::SavePicture() {
  if (!MainFrm || CameraImage->picture().isNull())
    return;
  FileDialog &dialog = MainFrm->SavePictureDlg();
  if (!dialog.Execute() || dialog.FileName.isEmpty())
    return;
  saveWholeFile(dialog.FileName, CameraImage->jpeg());
}

} // namespace qrl
