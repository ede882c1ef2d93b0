// The session side of the terminal: rendering by display mode, the keyboard
// path to the port, copy and paste, capture, the time-stamped log, the
// history and find.
#include "session/childfrm.h"

#include "comms/port.h"
#include "comms/porterror.h"
#include "dialogs/postedmessages.h"
#include "platform/ticks.h"
#include "session/capturefile.h"
#include "session/sendline.h"
#include "session/sessionlog.h"
#include "terminal/cp437.h"
#include "view/findbar.h"
#include "view/terminalwidget.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QMimeData>
#include <QTimer>

namespace qrl {

void TChildFrm::wireTerminal() {
  ApdComPort->attach(AdTerminal);
  // Capture is written per block and handed to the disk a few times a second by
  // the capture itself.
  AdTerminal->setRawHook([this](QByteArrayView bytes) {
    m_capture->write(bytes);
    if (m_plotCollecting)
      m_plotData.received(bytes, QDateTime::currentMSecsSinceEpoch());
    if (m_log->isOn()) {
      m_log->received(bytes, QDateTime::currentDateTime());
      m_logLastData.start();
      if (!m_logPause->isActive())
        m_logPause->start(scaled(SessionLog::kLinePause));
    }
  });
  // The log's lines reach the disk with each repaint: nothing on the screen is
  // missing from it if the program dies.
  AdTerminal->setDrawnHook([this] { m_log->flush(); });
  m_logPause = new QTimer(this);
  m_logPause->setSingleShot(true);
  connect(m_logPause, &QTimer::timeout, this, &TChildFrm::logPauseCheck);
  m_log->setErrorHandler([this](const QString &message) { showLogError(message); });
  AdTerminal->setRenderHook([this](QByteArrayView bytes) { AdTTYEmulatorProcessChar(bytes); });
  AdTerminal->setContextMenu(EditMenu);
  // Reported after the delivery that hit it, never from inside it.
  m_capture->setErrorHandler([this](const QString &message) { postError(this, message); });
  connect(AdTerminal, &TAdTerminal::keyPressChar, this, [this](char byte) {
    // Typed keys on a closed port go nowhere, quietly. One that a held line
    // has no room for is said so where the link's troubles are shown: a box
    // per key would bury the user.
    if (!portOpen())
      return;
    try {
      sendTyped(QByteArray(1, byte));
    } catch (const PortError &error) {
      showLinkError(error.message());
    }
  });
  connect(AdTerminal, &TAdTerminal::backspacePressed, this, &TChildFrm::AdTerminalBackspace);
  connect(AdTerminal, &TAdTerminal::keyReleased, this, &TChildFrm::AdTerminalKeyUp);
}

void TChildFrm::AdTTYEmulatorProcessChar(QByteArrayView bytes) {
  AdTTYEmulator::process(bytes, DisplayMode, LastRxChar, AdTerminal->screen());
}

// While Hide waits to close the camera's pass-through, what the user types
// would reach the camera: it is held and follows the close, in order. Typed in
// the middle of a paced text it would land inside a line: it follows the send.
// During a script it would land between the script's steps: it follows the script.
// What comes while held input still goes out queues behind it.
void TChildFrm::sendTyped(const QByteArray &bytes, std::function<void()> onSent) {
  if (cameraClosing() || m_paced->running() || scriptRunning() || !m_held->isEmpty()) {
    m_held->hold(bytes, std::move(onSent));
    return;
  }
  sendToPort(bytes);
  if (onSent)
    onSent();
}

void TChildFrm::sendToPort(const QByteArray &bytes) {
  ApdComPort->PutString(bytes);
  logSent(bytes);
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

namespace qrl {

// --- time-stamped log ----------------------------------------------------------

bool TChildFrm::timeLogChosen() const { return Configuration.intValue("TIMELOG", 0) != 0; }

bool TChildFrm::timeLogRunning() const { return m_log->isOn(); }

void TChildFrm::SetTimeLog(bool on) {
  if (on == timeLogChosen())
    return;
  if (on && ConfigFileName.isEmpty())
    SaveConfigurationAs();
  if (on && ConfigFileName.isEmpty())
    return;
  if (on)
    m_log->start();
  else
    m_log->stop();
  // A log that would not open has said why and is not chosen: the menu shows what runs.
  if (on && !m_log->isOn())
    return;
  // Absent unless chosen, so a session that never logs saves as it was.
  Configuration.setValue("TIMELOG", on ? QByteArray("1") : QByteArray());
  Unsaved = true;
}

void TChildFrm::logSent(QByteArrayView bytes) {
  if (!m_log->isOn())
    return;
  m_log->sent(bytes, QDateTime::currentDateTime());
  m_logLastData.start();
  if (!m_logPause->isActive())
    m_logPause->start(scaled(SessionLog::kLinePause));
}

void TChildFrm::logPauseCheck() {
  // One timer for the whole stream: it looks at the last data when it fires
  // instead of being restarted for every block.
  const auto pause = scaled(SessionLog::kLinePause);
  const auto quiet = std::chrono::milliseconds(m_logLastData.elapsed());
  if (quiet < pause) {
    m_logPause->start(pause - quiet);
    return;
  }
  m_log->endOpenLines();
  m_log->flush();
}

void TChildFrm::showLogError(const QString &message) { showLinkError(message); }

// --- history and find --------------------------------------------------------------

int TChildFrm::historyRows() const {
  return Configuration.intValue("HISTORY", ScreenHistory::kDefaultRows);
}

void TChildFrm::SetHistoryRows(int rows) {
  if (rows == historyRows())
    return;
  Configuration.setValue("HISTORY", rows == ScreenHistory::kDefaultRows ? QByteArray()
                                                                        : QByteArray::number(rows));
  Unsaved = true;
  AdTerminal->setHistoryRows(rows);
}

void TChildFrm::applyTerminalChoices() {
  AdTerminal->setHistoryRows(historyRows());
  m_sendLine->setVisible(sendLineChosen());
  m_sendLine->setLineEnd(lineEndFromKey(Configuration.value("SENDEOL")));
  if (timeLogChosen() && !ConfigFileName.isEmpty())
    m_log->start();
  showPlotIfChosen();
  showMacroKeys();
}

void TChildFrm::EditFindClick() { m_findBar->open(); }

} // namespace qrl
