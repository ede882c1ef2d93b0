// The camera commands of the main window: its own checks, then the active
// session's camera operation.
#include "main/mainfrm.h"

#include "dialogs/prompts.h"
#include "session/childfrm.h"

#include <QAction>
#include <QToolButton>

#include <tuple>

namespace qrl {
namespace {
// The first firmware whose pass-through reaches the camera.
constexpr double kCameraVersion = 1.9;
} // namespace

void TMainFrm::mnuCameraShowClick() {
  TChildFrm *s = activeSession();
  if (!s)
    return;
  if (s->LoggerVersion < kCameraVersion) {
    prompts().message(QStringLiteral("Camera feature requires firmware V1.9 at least!"));
    return;
  }
  if (!s->RunningMode) {
    prompts().message(QLatin1String(kQuitMenuFirst));
    return;
  }
  s->CameraShow();
  UpdateCommandState();
}

void TMainFrm::mnuCameraHideClick() { runCameraCommand(&TChildFrm::CameraHide); }

void TMainFrm::mnuCameraShootClick() { runCameraCommand(&TChildFrm::CameraShoot); }

void TMainFrm::mnuCameraSaveClick() { runCameraCommand(&TChildFrm::SavePicture); }

void TMainFrm::runCameraCommand(void (TChildFrm::*operation)()) {
  if (!activeSession())
    return;
  runOnActive(operation);
  UpdateCommandState();
}

void TMainFrm::wireCameraCommands() {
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
