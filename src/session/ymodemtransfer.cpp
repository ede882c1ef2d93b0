// The session side of YMODEM transfers: starting a send or a receive, the
// progress it shows and how its end is reported.
#include "session/childfrm.h"

#include "dialogs/postedmessages.h"
#include "view/terminalwidget.h"
#include "ymodem/protocol.h"

#include <QFile>
#include <QFileInfo>
#include <QProgressBar>

#include <algorithm>
#include <climits>

namespace qrl {

namespace {
// One 1024-byte block on the wire: header, number, complement and CRC with it.
constexpr qint64 kWireBlockBytes = 1029;
} // namespace

// Compared exactly: on these file systems "/d/Logs/" and "/d/logs/" are two folders.
void TChildFrm::rememberFolder(const char *key, const QString &folder) {
  if (QFile::decodeName(Configuration.value(key)) != folder) {
    Configuration.setValue(key, QFile::encodeName(folder));
    Unsaved = true;
  }
}

void TChildFrm::StartYmodemSend(const QString &file) {
  clearTransferNote();
  QString folder = QFileInfo(file).absolutePath();
  if (!folder.endsWith(QLatin1Char('/'))) // "/" itself has its separator already
    folder += QLatin1Char('/');
  rememberFolder("SENDPATH", folder);
  yModemProtocol->FileMask = file;
  SetTerminalActive(false);
  ShowProgress(QStringLiteral("Sending file"), true);
  yModemProtocol->StartTransmit();
}

void TChildFrm::StartYmodemReceive(const QString &folder) {
  clearTransferNote();
  rememberFolder("RECVPATH", folder);
  yModemProtocol->DestinationDirectory = folder;
  SetTerminalActive(false);
  ShowProgress(QStringLiteral("Receiving file"), true);
  yModemProtocol->StartReceive();
}

void TChildFrm::yModemProtocolProtocolStatus() {
  const qint64 length = yModemProtocol->FileLength();
  if (length <= 0)
    return;
  // The length is the sender's word: one past 2^31 blocks must not wrap.
  const qint64 blocks = std::min<qint64>(length / kWireBlockBytes, INT_MAX);
  ProgressBar->setMaximum(int(blocks));
  ProgressBar->setValue(
      int(std::min<qint64>(yModemProtocol->BytesTransferred() / kWireBlockBytes, blocks)));
}

void TChildFrm::yModemProtocolProtocolError(int) {
  // Drops the unsent output first, so the cancel sequence still goes out; the
  // finish that follows carries the error's own code.
  yModemProtocol->CancelProtocol();
}

void TChildFrm::yModemProtocolProtocolFinish(int code) {
  SetTerminalActive(true);
  if (code == ecOK) {
    ProgressPanel->hide();
    postMessage(this, QStringLiteral("%1 succeeded!").arg(OperationTitle));
  } else if (code == ecAbortNoCarrier) {
    reportLinkLost();
  } else {
    postWarning(this, QStringLiteral("%1 failed, %2!").arg(OperationTitle, ProtocolEndText(code)),
                [this] { EndProgress(); });
  }
  updateCommands();
}

} // namespace qrl
