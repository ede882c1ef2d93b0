// The session side of the terminal: rendering by display mode, the keyboard
// path to the port, copy and paste, and capture.
#include "session/childfrm.h"

#include "comms/port.h"
#include "dialogs/postedmessages.h"
#include "session/capturefile.h"
#include "terminal/cp437.h"
#include "view/terminalwidget.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace qrl {

void TChildFrm::wireTerminal() {
  ApdComPort->attach(AdTerminal);
  // Written per block, handed to the disk a few times a second by the capture itself.
  AdTerminal->setRawHook([this](QByteArrayView bytes) { m_capture->write(bytes); });
  AdTerminal->setRenderHook([this](QByteArrayView bytes) { AdTTYEmulatorProcessChar(bytes); });
  AdTerminal->setContextMenu(EditMenu);
  // Reported after the delivery that hit it, never from inside it.
  m_capture->setErrorHandler([this](const QString &message) { postError(this, message); });
  connect(AdTerminal, &TAdTerminal::keyPressChar, this, [this](char byte) {
    // Typed keys on a closed port go nowhere, quietly.
    if (portOpen())
      sendTyped(QByteArray(1, byte));
  });
  connect(AdTerminal, &TAdTerminal::backspacePressed, this, &TChildFrm::AdTerminalBackspace);
  connect(AdTerminal, &TAdTerminal::keyReleased, this, &TChildFrm::AdTerminalKeyUp);
}

void TChildFrm::AdTTYEmulatorProcessChar(QByteArrayView bytes) {
  AdTTYEmulator::process(bytes, DisplayMode, LastRxChar, AdTerminal->screen());
}

// While Hide waits to close the camera's pass-through, what the user types
// would reach the camera: it is held and follows the close, in order.
void TChildFrm::sendTyped(const QByteArray &bytes) {
  if (cameraClosing())
    HeldKeys += bytes;
  else
    ApdComPort->PutString(bytes);
}

void TChildFrm::AdTerminalBackspace() {
  sendTyped("\x08");
  AdTTYEmulator::backspaceEcho(DisplayMode, AdTerminal->screen());
  AdTerminal->refresh();
}

void TChildFrm::AdTerminalKeyUp(int key) {
  if (key == Qt::Key_Left)
    sendTyped("[D");
  else if (key == Qt::Key_Right)
    sendTyped("[C");
}

void TChildFrm::SetDisplayMode(TDisplayMode mode) {
  DisplayMode = mode;
  AdTerminal->setActive(true);
  AdTerminal->clearAll();
  AdTerminal->setCursor(1, 1);
}

void TChildFrm::SetTerminalActive(bool active) {
  if (active && !AdTerminal->isActive()) {
    // The camera panel, when there is one to hide, gives way first; with it
    // hidden that comes down to refreshing the commands.
    CameraHide();
    AdTerminal->setActive(true);
    AdTerminal->setFocus();
  } else if (!active && AdTerminal->isActive()) {
    AdTerminal->setActive(false);
  }
}

bool TChildFrm::terminalActive() const { return AdTerminal->isActive(); }
bool TChildFrm::terminalShown() const { return !AdTerminal->isHidden(); }

void TChildFrm::EditCopyItemClick() { AdTerminal->copySelection(); }

void TChildFrm::EditPasteItemClick() {
  const QMimeData *data = QGuiApplication::clipboard()->mimeData();
  if (!data || !data->hasText() || data->text().isEmpty())
    return;
  // Back to the logger's code page, so a copied screen pastes as it came.
  sendTyped(cp437Encode(data->text()));
}

int TChildFrm::captureMode() const { return m_capture->mode(); }

void TChildFrm::StartCapture() {
  if (!portOpen())
    return;
  if (ConfigFileName.isEmpty())
    SaveConfigurationAs();
  if (ConfigFileName.isEmpty())
    return;
  m_capture->start();
}

void TChildFrm::StopCapture() { m_capture->stop(); }

} // namespace qrl
