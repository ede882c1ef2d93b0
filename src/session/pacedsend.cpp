// The session side of sending to the logger's console: the send line under
// the terminal, and texts sent at a pace (the clipboard's, a file's) on the
// progress strip with its "Abort".
#include "session/childfrm.h"

#include "comms/port.h"
#include "comms/porterror.h"
#include "dialogs/modal.h"
#include "dialogs/pacingdialog.h"
#include "dialogs/postedmessages.h"
#include "dialogs/prompts.h"
#include "session/sendline.h"
#include "terminal/cp437.h"
#include "view/terminalwidget.h"

#include <QClipboard>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QMimeData>
#include <QProgressBar>

#include <utility>

namespace qrl {

namespace {
// A configuration or script is a few kilobytes; this bounds what a wrong
// choice of file (a firmware image, a log) would hold in memory.
constexpr qint64 kMaxTextFileBytes = 16 * 1024 * 1024;
} // namespace

void TChildFrm::wireSending() {
  m_paced = new PacedSender(
      [this](const QByteArray &bytes) {
        sendToPort(bytes);
        // Handed to the line now: the pace is counted from here.
        ApdComPort->ProcessCommunications();
      },
      [this] { return ApdComPort->queuedBytes(); }, [this] { return ApdComPort->FlushOutBuffer(); },
      this);
  // It watches for the logger's prompt; the screen shows the echo meanwhile.
  ApdComPort->attach(m_paced);
  connect(m_paced, &PacedSender::progressed, this,
          [this](qint64 sent) { ProgressBar->setValue(int(sent)); });
  connect(m_paced, &PacedSender::finished, this, &TChildFrm::PacedSendFinished);
  connect(ApdComPort, &TApdWinsockPort::portClosed, m_paced, &PacedSender::linkLost);
  connect(ApdComPort, &TApdWinsockPort::portClosed, this, &TChildFrm::ScriptLinkClosed);

  m_held = new HeldInput([this](const QByteArray &bytes) { sendToPort(bytes); },
                         [this] { return qint64(ApdComPort->GetOutBuffFree()); }, this);
  connect(m_held, &HeldInput::failed, this, [this](const QString &message, const QByteArray &lost) {
    showLinkError(QStringLiteral("%1: what was typed was not sent (%2)")
                      .arg(message, HeldInput::described(lost)));
  });

  m_sendLine->setSender([this](const QByteArray &bytes, std::function<void()> onSent) {
    return sendLineBytes(bytes, std::move(onSent));
  });
  connect(m_sendLine, &SendLine::keyboardReturned, this,
          [this] { AdTerminal->setFocus(Qt::OtherFocusReason); });
  connect(m_sendLine, &SendLine::lineEndChanged, this, [this](LineEnd end) {
    // Absent for the default, so a session that never changes it saves as it was.
    Configuration.setValue("SENDEOL", end == LineEnd::CR ? QByteArray() : lineEndKey(end));
    Unsaved = true;
  });
  connect(m_sendLine, &SendLine::historyError, this,
          [this](const QString &message) { showLinkError(message); });
}

// --- the send line ---------------------------------------------------------------

bool TChildFrm::sendLineChosen() const { return Configuration.intValue("SENDLINE", 0) != 0; }

void TChildFrm::SetSendLine(bool on) {
  if (on != sendLineChosen()) {
    Configuration.setValue("SENDLINE", on ? QByteArray("1") : QByteArray());
    Unsaved = true;
  }
  if (on) {
    m_sendLine->open();
  } else {
    m_sendLine->hide();
    AdTerminal->setFocus(Qt::OtherFocusReason);
  }
}

// The typed keys' path and its checks; a line is a deliberate act, so even a
// closed port is said so, where a held line's full buffer is.
bool TChildFrm::sendLineBytes(const QByteArray &bytes, std::function<void()> onSent) {
  try {
    sendTyped(bytes, std::move(onSent));
    return true;
  } catch (const PortError &error) {
    showLinkError(error.message());
    return false;
  }
}

// --- paced sending -----------------------------------------------------------------

void TChildFrm::PasteSlowlyClick() {
  const QMimeData *data = QGuiApplication::clipboard()->mimeData();
  if (!data || !data->hasText() || data->text().isEmpty())
    return;
  // The logger's code page, as the plain paste sends it.
  const QByteArray text = cp437Encode(data->text());
  if (choosePacing(QStringLiteral("Paste slowly")))
    startPacedSend(text, QStringLiteral("Pasting slowly"));
}

void TChildFrm::SendTextFile(const QString &path) {
  QFile file(path);
  const QString name = QFileInfo(path).fileName();
  if (QFileInfo(path).isDir() || !file.open(QIODevice::ReadOnly)) {
    prompts().error(QStringLiteral("Cannot read file %1: %2")
                        .arg(path, QFileInfo(path).isDir() ? QStringLiteral("it is a folder")
                                                           : file.errorString()));
    return;
  }
  if (file.size() > kMaxTextFileBytes) {
    prompts().error(QStringLiteral("File %1 holds %2 bytes; a text sent this way may hold %3 "
                                   "at most (send a larger file by YMODEM).")
                        .arg(path)
                        .arg(file.size())
                        .arg(kMaxTextFileBytes));
    return;
  }
  // Bytes as they are in the file: it is written for the logger already.
  const QByteArray text = file.readAll();
  if (file.error() != QFileDevice::NoError) {
    prompts().error(QStringLiteral("Cannot read file %1: %2").arg(path, file.errorString()));
    return;
  }
  if (text.isEmpty()) {
    prompts().message(QStringLiteral("File %1 is empty: nothing to send.").arg(path));
    return;
  }
  if (choosePacing(QStringLiteral("Send %1").arg(name)))
    startPacedSend(text, QStringLiteral("Sending %1").arg(name));
}

bool TChildFrm::choosePacing(const QString &caption) {
  const QByteArray before = Configuration.text();
  if (TPacingDlg(this, Configuration, caption).ShowModal() != mrOk)
    return false;
  if (Configuration.text() != before)
    Unsaved = true;
  return true;
}

void TChildFrm::startPacedSend(const QByteArray &text, const QString &title) {
  clearTransferNote();
  // Input still going out from the last send would run into this text: it
  // waits for this one too.
  m_held->pause();
  const Pacing pacing = Pacing::fromConfiguration(Configuration);
  StartProgress(title, int(PacedSender::prepared(text, pacing).size()));
  m_paced->start(text, pacing);
}

void TChildFrm::PacedSendFinished(PacedSender::Result result, const QString &message) {
  QString text = message;
  releaseHeldInput(result == PacedSender::Result::Aborted && m_paced->stoppedInLine(), text,
                   QStringLiteral("the send"));
  if (text.isEmpty()) {
    EndProgress();
    return;
  }
  // Shown once the port's delivery is over; the strip goes when it is closed.
  postWarning(this, text, [this] { EndProgress(); });
}

// What was typed meanwhile follows, in order; but never into a line an
// abort cut short, where it would make a setting of its own.
void TChildFrm::releaseHeldInput(bool cutLine, QString &message, const QString &what) {
  if (m_held->isEmpty() || cameraClosing()) // the camera's close sends it
    return;
  if (cutLine || !portOpen()) {
    const QByteArray dropped = m_held->drop();
    if (cutLine)
      message += QStringLiteral(" What was typed during %1 was not sent, so that it does "
                                "not end that line (%2).")
                     .arg(what, HeldInput::described(dropped));
    return;
  }
  m_held->release();
  if (!message.isEmpty())
    message += QStringLiteral(" What was typed during %1 follows it now.").arg(what);
}

} // namespace qrl
