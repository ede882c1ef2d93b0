/*
 * Builds a session window, connects its components to it, names and saves its files, and takes it
 * all down again in a fixed order. Both constructors run buildWindow before createComponents,
 * because the second connects to controls the first creates, and read the terminal choices last,
 * once Configuration is filled. The caption and the names of the capture, log and send history
 * files derive from ConfigFileName; an empty one marks a session with no file yet. Closing the
 * window asks its questions in closeEvent, while a link still open is closed in the destructor.
 */
#include "session/childfrm.h"

#include "logger/relaylink.h"

#include "comms/datapacket.h"
#include "comms/port.h"
#include "comms/tapidevice.h"
#include "dialogs/filedialog.h"
#include "dialogs/prompts.h"
#include "dialogs/settingsdialog.h"
#include "logger/linksetup.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "session/capturefile.h"
#include "session/elidedlabel.h"
#include "session/macrobar.h"
#include "session/pictureview.h"
#include "session/reconnect.h"
#include "session/sendline.h"
#include "session/sessionhost.h"
#include "session/sessionlog.h"
#include "session/statusline.h"
#include "session/transferprogressbar.h"
#include "view/findbar.h"
#include "view/terminalwidget.h"
#include "ymodem/protocol.h"

#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMdiSubWindow>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSplitter>
#include <QVBoxLayout>

namespace qrl {

// ConfigFileName stays empty and Unsaved is set, the pair closeEvent looks for before it offers to
// save. With SessionCount() at 2 the title reads "New configuration [3]"; without a main window
// the number is 1.
TChildFrm::TChildFrm(QWidget *owner, const qrl::Configuration &configuration)
    : QWidget(owner), Configuration(configuration) {
  buildWindow();
  createComponents();
  Unsaved = true;
  applyTerminalChoices();
  const int number = MainFrm ? MainFrm->SessionCount() + 1 : 1;
  setWindowTitle(QStringLiteral("New configuration [%1]").arg(number));
}

// A path with no file behind it leaves Configuration as constructed but still names the session,
// so a later SaveConfiguration writes there without asking for a name.
TChildFrm::TChildFrm(QWidget *owner, const QString &path) : QWidget(owner) {
  buildWindow();
  createComponents();
  ConfigFileName = path;
  if (QFileInfo::exists(path))
    Configuration.loadFromFile(path);
  // A saved relay session has no password: ask for it before connecting.
  if (Configuration.value("TYPE").compare("TCP", Qt::CaseInsensitive) == 0 &&
      !Configuration.value("SN").isEmpty()) {
    TTCPPropDlg(parentWidget(), Configuration).ShowModal();
    Unsaved = true;
  }
  setCaptionFromFile();
  applyTerminalChoices();
}

// Rows join the layout from top to bottom, so moving an addWidget call moves the row on screen.
// The progress strip, the terminal and the camera panel start hidden and are shown when they are
// needed.
void TChildFrm::buildWindow() {
  setWindowTitle(QStringLiteral("Session"));
  // Closing only hides the widget; Qt does not delete it on its own, so pointers to it stay valid
  // until its owner deletes it.
  setAttribute(Qt::WA_DeleteOnClose, false);
  auto *layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);

  ProgressPanel = new QFrame(this);
  ProgressPanel->setObjectName(QStringLiteral("ProgressPanel"));
  ProgressPanel->setFixedHeight(33);
  auto *progressRow = new QHBoxLayout(ProgressPanel);
  progressRow->setContentsMargins(8, 4, 8, 4);
  // The title shows a file's name: plain text, cut to fit.
  ProgressTitle = new ElidedLabel(ProgressPanel);
  ProgressTitle->setText(QStringLiteral("Updating configuration, Please wait..."));
  ProgressTitle->setObjectName(QStringLiteral("ProgressTitle"));
  ProgressTitle->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  // A narrow window cuts the title (its tool tip keeps it whole) before the
  // bar and "Abort" would have to overlap it.
  ProgressTitle->setMinimumWidth(0);
  QFont bold = ProgressTitle->font();
  bold.setBold(true);
  ProgressTitle->setFont(bold);
  ProgressBar = new TransferProgressBar(ProgressPanel);
  ProgressBar->setObjectName(QStringLiteral("ProgressBar"));
  ProgressBar->setRange(0, 100);
  // The bar takes what the title and "Abort" leave, down to a readable few
  // steps: the title is cut only when that is not enough.
  ProgressBar->setSizePolicy(QSizePolicy::Ignored, ProgressBar->sizePolicy().verticalPolicy());
  ProgressBar->setMinimumWidth(60);
  CancelXfrBtn = new QPushButton(QStringLiteral("Abort"), ProgressPanel);
  CancelXfrBtn->setObjectName(QStringLiteral("CancelXfrBtn"));
  progressRow->addWidget(ProgressTitle);
  progressRow->addWidget(ProgressBar, 1);
  progressRow->addWidget(CancelXfrBtn);
  ProgressPanel->hide();
  layout->addWidget(ProgressPanel);

  // The plot, when chosen, shares the terminal's room.
  m_terminalSplit = new QSplitter(Qt::Horizontal, this);
  m_terminalSplit->setObjectName(QStringLiteral("TerminalSplit"));
  // Dragging the divider stops at a pane's minimum size instead of folding the pane away.
  m_terminalSplit->setChildrenCollapsible(false);
  AdTerminal = new TAdTerminal(m_terminalSplit);
  AdTerminal->hide();
  m_terminalSplit->addWidget(AdTerminal);
  buildPlot();
  layout->addWidget(m_terminalSplit, 1);
  m_findBar = new FindBar(AdTerminal, this);
  layout->addWidget(m_findBar);
  m_sendLine = new SendLine(this);
  layout->addWidget(m_sendLine);
  m_macroBar = new MacroBar(this);
  layout->addWidget(m_macroBar);

  CameraPanel = new QFrame(this);
  CameraPanel->setObjectName(QStringLiteral("CameraPanel"));
  auto *cameraLayout = new QVBoxLayout(CameraPanel);
  // Black, with a lowered inner bevel, like the picture frame it is.
  CameraPanel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  CameraPanel->setAutoFillBackground(true);
  QPalette black = CameraPanel->palette();
  black.setColor(QPalette::Window, Qt::black);
  CameraPanel->setPalette(black);
  cameraLayout->setContentsMargins(1, 1, 1, 1);
  CameraImage = new PictureView(CameraPanel);
  cameraLayout->addWidget(CameraImage);
  CameraPanel->hide();
  layout->addWidget(CameraPanel, 1);
  layout->addStretch(0);

  StatusPanel = new StatusLine(this);
  StatusPanel->setObjectName(QStringLiteral("StatusPanel"));
  StatusLab = StatusPanel->status();
  ErrorLab = StatusPanel->error();
  layout->addWidget(StatusPanel);

  EditMenu = new QMenu(this);
  EditMenu->setObjectName(QStringLiteral("EditMenu"));
  QAction *copy = EditMenu->addAction(QStringLiteral("Copy"));
  copy->setObjectName(QStringLiteral("EditCopyItem"));
  QAction *paste = EditMenu->addAction(QStringLiteral("Paste"));
  paste->setObjectName(QStringLiteral("EditPasteItem"));
  connect(copy, &QAction::triggered, this, &TChildFrm::EditCopyItemClick);
  connect(paste, &QAction::triggered, this, &TChildFrm::EditPasteItemClick);
}

// The port is created first because most of the other components are handed a pointer to it. The
// capture and the log get no Qt parent, so the destructor has to delete them by name.
void TChildFrm::createComponents() {
  ApdComPort = new TApdWinsockPort(this);
  ApdTapiDevice = new TApdTapiDevice(ApdComPort, this);
  m_capture = new CaptureFile();
  m_log = new SessionLog();
  // The first callback makes one attempt and answers whether the port is open when Connect
  // returns; the second puts the reconnector's text on the status line.
  m_reconnect = new AutoReconnect(
      [this] {
        // Connect takes the relay password from the configuration; it is held
        // in memory only, so it goes back in for the moment of the connect.
        Configuration.setValue("PSW", SessionPassword);
        Connect();
        updateCommands();
        return portOpen();
      },
      [this](const QString &suffix) { setStatus(suffix); }, this);

  // The port gets a bare pointer while m_relayReply keeps the ownership, so the destructor must
  // detach it before the member goes.
  m_relayReply = std::make_unique<RelayReply>();
  ApdComPort->attach(m_relayReply.get());

  const LoggerPackets packets = createLoggerPackets(ApdComPort, this);
  ApdSNPacket = packets.sn;
  ApdVersionPacket = packets.version;
  ApdConfigPacket = packets.config;
  ApdRunningPacket = packets.running;

  connect(ApdComPort, &TApdWinsockPort::OnWsConnect, this, &TChildFrm::ApdComPortWsConnect);
  connect(ApdComPort, &TApdWinsockPort::OnWsDisconnect, this, &TChildFrm::ApdComPortWsDisconnect);
  connect(ApdComPort, &TApdWinsockPort::OnWsError, this, &TChildFrm::ApdComPortWsError);
  connect(ApdComPort, &TApdWinsockPort::OnDeviceLost, this, &TChildFrm::ApdComPortDeviceLost);
  connect(ApdComPort, &TApdWinsockPort::lineHeld, StatusPanel, &StatusLine::setHeld);
  connect(ApdComPort, &TApdWinsockPort::OnTrigger, this, &TChildFrm::ApdComPortTrigger);
  connect(ApdTapiDevice, &TApdTapiDevice::OnTapiPortOpen, this,
          &TChildFrm::ApdTapiDeviceTapiPortOpen);
  connect(ApdTapiDevice, &TApdTapiDevice::OnTapiPortClose, this,
          &TChildFrm::ApdTapiDeviceTapiPortClose);
  connect(ApdTapiDevice, &TApdTapiDevice::OnTapiFail, this, &TChildFrm::ApdTapiDeviceTapiFail);
  connect(ApdSNPacket, &TApdDataPacket::OnStringPacket, this, &TChildFrm::ApdSNPacketStringPacket);
  connect(ApdVersionPacket, &TApdDataPacket::OnStringPacket, this,
          &TChildFrm::ApdVersionPacketStringPacket);
  connect(ApdConfigPacket, &TApdDataPacket::OnStringPacket, this,
          &TChildFrm::ApdConfigPacketStringPacket);
  connect(ApdRunningPacket, &TApdDataPacket::OnStringPacket, this,
          &TChildFrm::ApdRunningPacketStringPacket);

  Maintenance = new MaintenanceExchange(ApdComPort, this);
  connect(Maintenance, &MaintenanceExchange::phaseChanged, this,
          &TChildFrm::MaintenancePhaseChanged);
  connect(Maintenance, &MaintenanceExchange::progressed, this,
          [this](int position) { ProgressBar->setValue(position); });
  connect(Maintenance, &MaintenanceExchange::finished, this, &TChildFrm::MaintenanceFinished);
  connect(CancelXfrBtn, &QPushButton::clicked, this, &TChildFrm::CancelXfrBtnClick);
  // This connects the port's portClosed to CameraLinkLost, which uses Maintenance as well as
  // Camera, so both must exist before the port can close.
  createCamera();

  yModemProtocol = new TApdProtocol(ApdComPort, this);
  connect(yModemProtocol, &TApdProtocol::OnProtocolStatus, this,
          &TChildFrm::yModemProtocolProtocolStatus);
  connect(yModemProtocol, &TApdProtocol::OnProtocolError, this,
          &TChildFrm::yModemProtocolProtocolError);
  connect(yModemProtocol, &TApdProtocol::OnProtocolFinish, this,
          &TChildFrm::yModemProtocolProtocolFinish);

  wireTerminal();
  wireSending();
  wireMacroKeys();
}

// Works in three stages: silence the callbacks, finish with the link while the port is alive, then
// delete the port's users before the port. The explicit deletes matter: left to Qt, the child
// objects would go only after this body, when members such as m_relayReply are already destroyed.
TChildFrm::~TChildFrm() {
  // Nothing may call back into a half-destroyed window.
  m_reconnect->stop();
  ApdComPort->disconnect(this);
  ApdTapiDevice->disconnect(this);
  Maintenance->disconnect(this);
  Camera->disconnect(this);
  m_paced->disconnect(this);
  if (m_script) {
    m_script->disconnect(this);
    ApdComPort->detach(m_script);
  }
  for (TApdDataPacket *p : {ApdSNPacket, ApdVersionPacket, ApdConfigPacket, ApdRunningPacket})
    p->disconnect(this);
  // A running transfer is cancelled first, while the port can still carry
  // the cancel sequence to the peer.
  delete yModemProtocol;
  if (ApdComPort->isOpen()) {
    // An exception leaving a destructor would end the program. If the goodbye throws, Open(false)
    // is never reached and deleting the port below has to let the link go.
    try {
      sendSubAndClose();
    } catch (const std::exception &) {
      // The window closes whatever the link says.
    }
  }
  // The terminal and the relay reply are destroyed later than the port, so the port forgets them
  // here, while both sides still exist.
  ApdComPort->detach(AdTerminal);
  ApdComPort->detach(m_relayReply.get());
  ApdComPort->detach(m_paced);
  delete Maintenance; // its triggers live on the port
  delete Camera;
  delete ApdTapiDevice;
  delete ApdComPort;
  delete m_capture;
  delete m_log; // writes what is still open and flushes
}

// The goodbye needs an open port, so closing comes last. A step that throws skips the rest, and
// callers must expect the port to be still open then.
void TChildFrm::sendSubAndClose() {
  sendGoodbye(*ApdComPort);
  // A call is hung up, not just let go: closing the device alone leaves a
  // modem without DTR on the line.
  if (ApdComPort->TapiMode)
    ApdTapiDevice->CancelCall();
  ApdComPort->Open(false);
}

// --- document state --------------------------------------------------------

void TChildFrm::setCaptionFromFile() {
  // Has to run after every change of ConfigFileName, or the capture, log and history would keep
  // going to files beside the old one.
  QFileInfo info(ConfigFileName);
  QString caption = info.fileName();
  // The match is exact in case: "Site.ZVC" becomes "Site", while "site.zvc" is shown whole.
  if (caption.endsWith(QLatin1String(".ZVC"), Qt::CaseSensitive))
    caption.chop(4);
  setWindowTitle(caption);
  // A running capture moves to the new file at this point, and that file starts empty; an
  // unchanged name leaves the capture undisturbed.
  m_capture->setFileName(CaptureFileName());
  m_log->setFileName(LogFileName());
  m_sendLine->setHistoryFile(SendHistoryFileName());
}

namespace {
// The session file's path with another extension.
QString besideSession(const QString &configFile, const QString &extension) {
  // A session without a file has no place for companions, so the name stays empty too.
  if (configFile.isEmpty())
    return {};
  QFileInfo info(configFile);
  QString base = info.fileName();
  const int dot = base.lastIndexOf(QLatin1Char('.'));
  // Only the last extension goes: "site.old.ZVC" with ".log" gives "site.old.log". A dot at
  // position 0 is part of the name, so ".ZVC" gives ".ZVC.log".
  if (dot > 0)
    base.truncate(dot);
  return info.dir().filePath(base + extension);
}
} // namespace

QString TChildFrm::CaptureFileName() const {
  return besideSession(ConfigFileName, QStringLiteral(".TXT"));
}

QString TChildFrm::LogFileName() const {
  return besideSession(ConfigFileName, QStringLiteral(".log"));
}

QString TChildFrm::SendHistoryFileName() const {
  return besideSession(ConfigFileName, QStringLiteral(".history"));
}

namespace {
// The relay password never reaches a file.
qrl::Configuration withoutPassword(qrl::Configuration configuration) {
  // The parameter is a copy, so the live session keeps its password. The loop ends only when a
  // lookup of PSW comes back empty.
  while (!configuration.value("PSW").isEmpty())
    configuration.setValue("PSW", {});
  return configuration;
}
} // namespace

// Without a name this goes through SaveConfigurationAs, which sets one and calls back here; the
// second pass then finds the name and writes.
void TChildFrm::SaveConfiguration() {
  if (ConfigFileName.isEmpty()) {
    SaveConfigurationAs();
    return;
  }
  withoutPassword(Configuration).saveToFile(ConfigFileName);
  storeLastSession(true);
  // Cleared last, so a write that throws leaves the session marked unsaved.
  Unsaved = false;
}

void TChildFrm::SaveConfigurationAs() {
  if (!MainFrm)
    return;
  FileDialog &dialog = MainFrm->SaveDlg();
  dialog.FileName = ConfigFileName;
  if (!dialog.Execute() || dialog.FileName.isEmpty())
    return;
  // The main window learns the folder before the save, because storeLastSession asks it for
  // SAVEPATH. "/data/site.ZVC" gives "/data/".
  MainFrm->SetConfigFolder(QFileInfo(dialog.FileName).absolutePath() + QLatin1Char('/'));
  ConfigFileName = dialog.FileName;
  setCaptionFromFile();
  SaveConfiguration();
}

// Updates the live Configuration before writing it. With withCameraSize false, any CAMERASIZE
// already there is written unchanged. A FileError passes to the caller: writeLastSession reports
// it, SaveConfiguration lets it through.
void TChildFrm::storeLastSession(bool withCameraSize) {
  Configuration.setValue("SAVEPATH", MainFrm ? QFile::encodeName(MainFrm->ConfigFolder()) : "");
  if (withCameraSize)
    Configuration.setValue("CAMERASIZE", QByteArray::number(MainFrm ? MainFrm->CameraSize() : 480));
  withoutPassword(Configuration).saveToFile(lastSessionFile());
}

void TChildFrm::writeLastSession() {
  try {
    storeLastSession(false);
  } catch (const FileError &error) {
    // Reported, but the connect it follows stands.
    prompts().error(error.message());
  }
}

void TChildFrm::closeEvent(QCloseEvent *event) {
  // Asked before anything changes, so No leaves the transfer and window as they are.
  if (const QString question = transferQuestion(); !question.isEmpty()) {
    if (!prompts().confirm(question)) {
      event->ignore();
      return;
    }
    stopTransfer();
  }
  // Kept because the terminal is switched off while the save question is up, and a failed save has
  // to put back the state it had.
  const bool wasActive = terminalActive();
  SetTerminalActive(false);
  if (ConfigFileName.isEmpty() && Unsaved &&
      prompts().confirm(QStringLiteral("Configuration not saved yet, do you want to save it?"))) {
    try {
      SaveConfigurationAs();
    } catch (const UserError &error) {
      // A failed save cancels the close, but a transfer stopped above stays stopped.
      prompts().error(error.message());
      // The window stays: so does what it was showing.
      SetTerminalActive(wasActive);
      event->ignore();
      return;
    }
  }
  event->accept();
}

// Inside the main window the parent is the MDI frame. Closing that closes this widget too, so
// closeEvent can still refuse; closing only the widget would bypass the frame.
void TChildFrm::closeWindow() {
  if (auto *frame = qobject_cast<QMdiSubWindow *>(parentWidget()))
    frame->close();
  else
    close();
}

void TChildFrm::updateCommands() {
  if (MainFrm)
    MainFrm->UpdateCommandState();
}

} // namespace qrl
