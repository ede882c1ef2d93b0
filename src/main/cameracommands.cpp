// The camera commands of the main window: its own checks, then the active
// session's camera operation.
#include "main/mainfrm.h"

#include "dialogs/prompts.h"
#include "logger/maintenancerules.h"
#include "session/childfrm.h"

#include <QAction>
#include <QToolButton>

#include <tuple>

namespace qrl {

// Unlike the other camera commands, this one tests version and mode at the click. The version
// comes first, so firmware 1.8 gets the version text even while its menu is open.
void TMainFrm::mnuCameraShowClick() {
  TChildFrm *s = activeSession();
  if (!s)
    return;
  const QString refusal = cameraRefusal(s->LoggerVersion, s->RunningMode);
  if (!refusal.isEmpty()) {
    prompts().message(refusal);
    return;
  }
  s->CameraShow();
  UpdateCommandState();
}

void TMainFrm::mnuCameraHideClick() { runCameraCommand(&TChildFrm::CameraHide); }

void TMainFrm::mnuCameraShootClick() { runCameraCommand(&TChildFrm::CameraShoot); }

void TMainFrm::mnuCameraSaveClick() { runCameraCommand(&TChildFrm::SavePicture); }

// Takes the operation as a member pointer, so hide, shoot and save share one session check and one
// refresh of the commands.
void TMainFrm::runCameraCommand(void (TChildFrm::*operation)()) {
  if (!activeSession())
    return;
  runOnActive(operation);
  UpdateCommandState();
}

void TMainFrm::wireCameraCommands() {
  // Item and button share a handler, so neither can skip a check. A new camera command also needs
  // a row in the button list of UpdateCommandState().
  const QList<std::tuple<QAction *, QToolButton *, void (TMainFrm::*)()>> commands = {
      {mnuCameraShow, btnCameraShow, &TMainFrm::mnuCameraShowClick},
      {mnuCameraHide, btnCameraHide, &TMainFrm::mnuCameraHideClick},
      {mnuCameraShoot, btnCameraShoot, &TMainFrm::mnuCameraShootClick},
      {mnuCameraSave, btnCameraSave, &TMainFrm::mnuCameraSaveClick}};
  for (const auto &[item, button, handler] : commands) {
    connect(item, &QAction::triggered, this, handler);
    connect(button, &QToolButton::clicked, this, handler);
  }
}

} // namespace qrl
