// The session side of console scripts: the same script and runner as
// qrl-fleet exec, on this session's link, with the progress strip's "Abort".
#include "session/childfrm.h"

#include "comms/port.h"
#include "console/consolescript.h"
#include "dialogs/postedmessages.h"
#include "dialogs/prompts.h"

#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>

namespace qrl {

QString TChildFrm::scriptFile() const { return QFile::decodeName(Configuration.value("SCRIPT")); }

bool TChildFrm::scriptRunning() const { return m_script && m_script->active(); }

void TChildFrm::RunScriptAgain() { RunScript(scriptFile()); }

void TChildFrm::RunScript(const QString &path) {
  // Remembered even when refused: "again" then runs it once it is mended.
  if (scriptFile() != path) {
    Configuration.setValue("SCRIPT", QFile::encodeName(path));
    Unsaved = true;
  }
  QString error;
  const std::optional<ConsoleScript> script = loadConsoleScript(path, error);
  if (!script) {
    prompts().warning(error);
    return;
  }
  // One thing at a time on the link and the strip.
  if (!portOpen() || scriptRunning() || progressShown() || cameraClosing())
    return;
  clearTransferNote();
  // Input still going out would run into the script's first step.
  m_held->pause();
  m_script = new ScriptDialogue(
      *script, [this](const QByteArray &bytes) { sendToPort(bytes); },
      [this] {
        return LoggerFacts{LoggerVersion > 0, LoggerVersion, RunningMode};
      },
      this);
  ApdComPort->attach(m_script);
  connect(m_script, &ScriptDialogue::stepStarted, this, &TChildFrm::ScriptStepStarted);
  connect(m_script, &ScriptDialogue::finished, this, &TChildFrm::ScriptFinished);
  StartProgress(QStringLiteral("Script %1").arg(QFileInfo(path).fileName()),
                int(m_script->stepCount()));
  m_script->start();
}

void TChildFrm::ScriptStepStarted() {
  ProgressBar->setValue(int(m_script->step()));
  ProgressTitle->setText(QStringLiteral("Script: step %1 of %2 (line %3)")
                             .arg(m_script->step() + 1)
                             .arg(m_script->stepCount())
                             .arg(m_script->line()));
}

// A close the user asked for ends the script as Abort does; any other names
// what the port said.
void TChildFrm::ScriptLinkClosed() {
  if (!scriptRunning())
    return;
  const QString reason = ApdComPort->lossReason();
  if (reason.isEmpty())
    m_script->interrupt();
  else
    m_script->linkLost(reason);
}

void TChildFrm::ScriptFinished(ScriptDialogue::Result result, const QString &message) {
  ApdComPort->detach(m_script);
  m_script->deleteLater(); // we are inside its signal
  m_script = nullptr;
  // After a failure the user is told that what was typed still goes.
  const bool done = result == ScriptDialogue::Result::Done;
  // The fleet's words end without a stop; a sentence may follow them here.
  QString text = message + (done || m_held->isEmpty() ? QString() : QStringLiteral("."));
  QString unused;
  releaseHeldInput(false, done ? unused : text, QStringLiteral("the script"));
  // Shown once the port's delivery is over; the strip goes when it is closed.
  if (done) {
    ProgressBar->setValue(ProgressBar->maximum());
    postMessage(this, text, [this] { EndProgress(); });
    return;
  }
  showTransferNote(message);
  postWarning(this, text, [this] { EndProgress(); });
}

// Close and Exit: nobody is left to read how it ended.
void TChildFrm::stopScriptQuietly() {
  ApdComPort->detach(m_script);
  m_script->disconnect(this);
  m_script->stop();
  m_script->deleteLater();
  m_script = nullptr;
  m_held->drop();
  EndProgress();
}

} // namespace qrl
