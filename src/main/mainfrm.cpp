/*
 * Builds the main window and its MDI area, menus and toolbar, and passes commands on to the
 * session in front. The constructor creates the widgets first, then FormCreate connects the
 * signals, reads the last-session file and starts a timer, so the first sessions open only once
 * the event loop runs. Files from the command line, the Open dialog and drops go through
 * OpenSessionFile, new connections through newSession, and both end in addSession, which places,
 * shows and starts the session. Sessions are not kept in a list of their own: sessions() and
 * activeSession() ask the MDI area each time. The toolbar shares its handlers with the menus, and
 * the window arranging commands work on the MDI area's windows directly.
 */
#include "main/mainfrm.h"

#include "dialogs/modal.h"
#include "dialogs/prompts.h"
#include "dialogs/settingsdialog.h"
#include "main/focusreturn.h"
#include "platform/apptitle.h"
#include "platform/association.h"
#include "platform/errors.h"
#include "platform/paths.h"
#include "platform/ticks.h"
#include "platform/version.h"
#include "session/childfrm.h"
#include "view/terminalwidget.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenuBar>
#include <QMimeData>
#include <QPointer>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>

namespace qrl {
namespace {

constexpr std::chrono::milliseconds kStartupDelay{100};
// An upper limit rather than a fixed size: cascadeSlot cuts it down when the area is too small for
// it.
constexpr QSize kSessionWindowSize{658, 545};
constexpr int kToolbarHeight = 33;

// For files to be read, so the name chosen has to exist; saveSetup asks before overwriting
// instead.
FileDialogSetup openSetup(const char *title, const char *filter) {
  FileDialogSetup setup;
  setup.title = QLatin1String(title);
  setup.filter = QLatin1String(filter);
  setup.mustExist = true;
  return setup;
}

FileDialogSetup saveSetup(const char *title, const char *filter, const char *suffix) {
  FileDialogSetup setup;
  setup.title = QLatin1String(title);
  setup.filter = QLatin1String(filter);
  setup.defaultSuffix = QLatin1String(suffix);
  setup.save = true;
  setup.confirmOverwrite = true;
  return setup;
}

// Adds a suffix to the plain open setup, which the dialogs for sending files and for firmware do
// without.
FileDialogSetup configOpenSetup() {
  FileDialogSetup setup =
      openSetup("Open configuration file", "Zorvan configuration files (*.zvc)");
  setup.defaultSuffix = QStringLiteral("zvc");
  return setup;
}

} // namespace

TMainFrm::TMainFrm(QStringList arguments, QWidget *parent)
    : QMainWindow(parent), OpenDlg(configOpenSetup()),
      TransferDialog(openSetup("Select file to send", "Any files (*)")),
      UpgradeDlg(openSetup("Select firmware file", "Firmware files (*.bin)")),
      UpdateDlg(openSetup("Select configuration file", "Config files (*.cfg)")),
      m_arguments(std::move(arguments)),
      m_saveDlg(saveSetup("Save configuration as...", "Zorvan configuration files (*.zvc)", "zvc")),
      m_savePictureDlg(saveSetup("Save picture as...", "JPEG picture files (*.jpg)", "jpg")) {
  // Set before the rest of the window is built, so code reached from here on can already use the
  // global pointer.
  MainFrm = this;
  resize(1024, 768);
  setMinimumSize(800, 300);

  auto *central = new QWidget(this);
  auto *layout = new QVBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  auto *strip = new QWidget(central);
  strip->setObjectName(QStringLiteral("ToolBar"));
  strip->setFixedHeight(kToolbarHeight);
  layout->addWidget(strip);
  m_mdi = new QMdiArea(central);
  // The stretch of 1 gives the MDI area all the height left under the fixed strip.
  layout->addWidget(m_mdi, 1);
  setCentralWidget(central);

  buildMenus();
  buildToolbar(strip);
  wireCameraCommands();
  // Owned by this window as its QObject parent, so no pointer is kept. The fallback asks for the
  // active session each time it is called and returns null when there is none; the keyboard is
  // then left where it is.
  new FocusReturn(this, [this]() -> QWidget * {
    TChildFrm *session = activeSession();
    return session ? session->AdTerminal : nullptr;
  });

  // FormCreate starts this timer, so it has to exist before the call at the end of the
  // constructor.
  StartupTimer = new QTimer(this);
  StartupTimer->setSingleShot(true);
  StartupTimer->setInterval(scaled(kStartupDelay));
  connect(StartupTimer, &QTimer::timeout, this, &TMainFrm::StartupTimerTimer);

  FormCreate();
}

// Left to Qt, the session windows would go only in the base class destructor, when this class's
// own members are already destroyed. subWindowList returns a list of its own, so deleting windows
// does not disturb the loop.
TMainFrm::~TMainFrm() {
  // FormDestroy: the active-window hook goes with this object's connections.
  // Sessions are destroyed first, each tearing its link down.
  for (QMdiSubWindow *window : m_mdi->subWindowList())
    delete window;
  // A main window created later may have taken the pointer over, and then it is left alone.
  if (MainFrm == this)
    MainFrm = nullptr;
}

namespace {

// A session's frame holds the keyboard only while its terminal is hidden,
// before the link first comes up. A session whose link came up while another
// was in front is brought forward with the keys on its frame, where they do
// nothing: its terminal takes them.
void passFrameKeysToTerminal(QMdiSubWindow *window) {
  // Runs from a zero timer, so the focus is tested again here: if it has moved off the frame in
  // the meantime, it stays where it went.
  auto *child = qobject_cast<TChildFrm *>(window->widget());
  if (child && child->terminalShown() && QApplication::focusWidget() == window)
    child->AdTerminal->setFocus(Qt::OtherFocusReason);
}

} // namespace

void TMainFrm::FormCreate() {
  setWindowTitle(QLatin1String(kApplicationTitle));
  CameraCommandsShown = QLatin1String(kLoggerModelName).startsWith(QLatin1Char('Y'));
  // The default has to come before readLastSession, which returns early when there is no readable
  // file and so leaves 480 in effect.
  SetCameraSize(480);
  connect(m_mdi, &QMdiArea::subWindowActivated, this, [this] { UpdateCommandState(); });
  // The signal covers the whole application, so everything but MDI frames is filtered out. The
  // window is also the timer's context object: if it is deleted before the timer fires, the call
  // is dropped and the captured pointer is never used.
  connect(qApp, &QApplication::focusChanged, this, [](QWidget *, QWidget *now) {
    // Once Qt is done moving the keyboard about.
    if (auto *window = qobject_cast<QMdiSubWindow *>(now))
      QTimer::singleShot(0, window, [window] { passFrameKeysToTerminal(window); });
  });
  // Covers the focus moving between top-level windows, such as to a dialog and back, which need
  // not change the active session window.
  connect(qApp, &QGuiApplication::focusWindowChanged, this, [this] { UpdateCommandState(); });
  registerFileAssociation(QCoreApplication::applicationFilePath());
  readLastSession();
  setAcceptDrops(true);
  StartupTimer->start();
}

namespace {
// The last-session file, when there is one and it can be read.
bool loadLastSession(Configuration &last) {
  // A missing file ends the test before any load is tried. Callers get a plain false for both a
  // missing and an unreadable file.
  const QString path = lastSessionFile();
  return QFileInfo::exists(path) && last.loadFromFile(path);
}
} // namespace

// Without a usable file the dialogs' folders and the camera size stay as they were.
void TMainFrm::readLastSession() {
  Configuration last;
  if (!loadLastSession(last))
    return;
  // The path is stored as bytes in the file name encoding, hence decodeName. Both dialogs start in
  // the same folder, a rule SetConfigFolder keeps too.
  m_saveDlg.InitialDir = QFile::decodeName(last.value("SAVEPATH"));
  OpenDlg.InitialDir = m_saveDlg.InitialDir;
  SetCameraSize(last.intValue("CAMERASIZE", 480));
}

// Creates the actions, disables those that need a session, then connects the handlers. The
// shortcuts set here are read back in addSession, so the menus must be built before any session is
// added.
void TMainFrm::buildMenus() {
  auto item = [this](QMenu *menu, const char *caption, const char *name) {
    QAction *action = menu->addAction(QLatin1String(caption));
    action->setObjectName(QLatin1String(name));
    return action;
  };
  auto submenu = [this](QMenu *menu, const char *caption, const char *name) {
    QMenu *sub = menu->addMenu(QLatin1String(caption));
    // The name goes on the submenu's action, as it is that action which is kept in a member and
    // enabled or hidden as a whole.
    sub->menuAction()->setObjectName(QLatin1String(name));
    return sub;
  };

  QMenu *file = menuBar()->addMenu(QStringLiteral("&File"));
  QMenu *newMenu = submenu(file, "&New", "mnuNew");
  MnuNewCOM = item(newMenu, "&COM-port connection", "MnuNewCOM");
  TCPsocketconnection = item(newMenu, "&TCP-socket connection", "TCPsocketconnection");
  MnuNewMODEM = item(newMenu, "&MODEM connection", "MnuNewMODEM");
  mnuOpenChild = item(file, "&Open...", "mnuOpenChild");
  file->addSeparator();
  mnuSaveChild = item(file, "&Save", "mnuSaveChild");
  mnuSaveChildAs = item(file, "Save &As...", "mnuSaveChildAs");
  mnuClose = item(file, "&Close", "mnuClose");
  file->addSeparator();
  mnuExit = item(file, "E&xit", "mnuExit");

  QMenu *edit = menuBar()->addMenu(QStringLiteral("&Edit"));
  mnuCopy = item(edit, "&Copy", "mnuCopy");
  mnuPaste = item(edit, "&Paste to host", "mnuPaste");
  mnuPasteSlowly = item(edit, "Paste &slowly...", "mnuPasteSlowly");
  edit->addSeparator();
  mnuFind = item(edit, "&Find...", "mnuFind");
  // With Shift: plain Ctrl+letters are bytes for the logger.
  mnuFind->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F));

  QMenu *view = menuBar()->addMenu(QStringLiteral("&View"));
  QMenu *history = submenu(view, "Scrollback &history", "mnuHistory");
  mnuHistory = history->menuAction();
  // The row count travels in the action's data. All four items share one object name, so only the
  // data tells them apart.
  const QList<std::pair<const char *, int>> historySizes = {
      {"&Off", 0}, {"&1,000 rows", 1000}, {"1&0,000 rows", 10000}, {"100,000 &rows", 100000}};
  for (const auto &[caption, rows] : historySizes) {
    QAction *size = item(history, caption, "mnuHistoryRows");
    size->setData(rows);
    size->setCheckable(true);
    connect(size, &QAction::triggered, this, [this, size] { mnuHistoryClick(size); });
    HistoryItems << size;
  }
  mnuSendLine = item(view, "Send &line", "mnuSendLine");
  mnuSendLine->setCheckable(true);
  // With Shift: plain Ctrl+letters are bytes for the logger.
  mnuSendLine->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_L));
  mnuSendLine->installEventFilter(this); // the key first fetches a line shown elsewhere
  mnuPlot = item(view, "&Plot", "mnuPlot");
  mnuPlot->setCheckable(true);
  mnuMacroKeys = item(view, "&Macro keys...", "mnuMacroKeys");
  mnuMacroBar = item(view, "Macro &bar", "mnuMacroBar");
  mnuMacroBar->setCheckable(true);

  QMenu *control = menuBar()->addMenu(QStringLiteral("&Control"));
  mnuConnect = item(control, "&Connect", "mnuConnect");
  mnuDisconnect = item(control, "&Disconnect", "mnuDisconnect");
  control->addSeparator();
  QMenu *display = submenu(control, "Display &mode", "mnuDisplay");
  mnuDisplay = display->menuAction();
  mnuDisplayText = item(display, "&Text", "mnuDisplayText");
  mnuDisplayHex = item(display, "&Hexadecimal", "mnuDisplayHex");
  mnuDisplayMixed = item(display, "&Mixed", "mnuDisplayMixed");
  // No QActionGroup ties these together, so Qt does not clear the other marks when one is chosen;
  // code that changes the mode has to set all three.
  for (QAction *mode : {mnuDisplayText, mnuDisplayHex, mnuDisplayMixed})
    mode->setCheckable(true);
  mnuDisplayText->setChecked(true);

  QMenu *camera = submenu(control, "C&amera", "mnuCamera");
  mnuCamera = camera->menuAction();
  mnuCameraShow = item(camera, "&Show", "mnuCameraShow");
  mnuCameraHide = item(camera, "&Hide", "mnuCameraHide");
  mnuCameraShoot = item(camera, "Shoo&t", "mnuCameraShoot");
  camera->addSeparator();
  // The number is the picture height from the caption, and it is what SetCameraSize compares and
  // the last-session file stores under CAMERASIZE.
  const QList<std::pair<const char *, int>> sizes = {{"160x128 (20k)", 128},
                                                     {"320x240 (75k)", 240},
                                                     {"640x480 (0.3M)", 480},
                                                     {"1280x1024 (1.3M)", 1024}};
  for (const auto &[caption, tag] : sizes) {
    QAction *size = item(camera, caption, "mnuCamera128p");
    size->setData(tag);
    size->setCheckable(true);
    connect(size, &QAction::triggered, this, [this, size] { mnuCamera128pClick(size); });
    CameraSizeItems << size;
  }
  // Kept for the menu's shape; the logger has no compression setting to drive.
  QAction *separator = camera->addSeparator();
  separator->setVisible(false);
  const QList<std::pair<const char *, int>> compressions = {
      {"Low compression", 1}, {"Medium compression", 60}, {"High compression", 100}};
  for (const auto &[caption, tag] : compressions) {
    QAction *level = item(camera, caption, "mnuCompression");
    level->setData(tag);
    level->setCheckable(true);
    level->setChecked(tag == 60);
    level->setVisible(false);
    CompressionItems << level;
  }
  camera->addSeparator();
  mnuCameraSave = item(camera, "Save to &File", "mnuCameraSave");
  control->addSeparator();

  QMenu *capture = submenu(control, "Capture &data", "mnuCapture");
  mnuCapture = capture->menuAction();
  mnuCaptureStart = item(capture, "&To", "mnuCaptureStart");
  mnuCaptureStop = item(capture, "&Stop", "mnuCaptureStop");
  capture->addSeparator();
  mnuTimeLog = item(capture, "&Log with time stamps...", "mnuTimeLog");
  mnuTimeLog->setCheckable(true);
  QMenu *ymodem = submenu(control, "&Ymodem transfer", "mnuYmodem");
  mnuYmodem = ymodem->menuAction();
  mnuYmodemSend = item(ymodem, "&Send file", "mnuYmodemSend");
  mnuYmodemRecv = item(ymodem, "&Receive file", "mnuYmodemRecv");
  mnuSendTextFile = item(control, "Send &text file...", "mnuSendTextFile");
  control->addSeparator();
  mnuUpdateCFG = item(control, "Remote configuration &update", "mnuUpdateCFG");
  mnuUpgradeFW = item(control, "Remote &firmware upgrade ", "mnuUpgradeFW");
  control->addSeparator();
  mnuReconnect = item(control, "&Reconnect automatically", "mnuReconnect");
  mnuReconnect->setCheckable(true);
  control->addSeparator();
  mnuRunScript = item(control, "Run &script...", "mnuRunScript");
  mnuRunScriptAgain = item(control, "Run script a&gain", "mnuRunScriptAgain");
  // With Shift: plain Ctrl+letters are bytes for the logger.
  mnuRunScriptAgain->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_R));

  QMenu *window = menuBar()->addMenu(QStringLiteral("&Window"));
  mnuCascade = item(window, "&Cascade", "mnuCascade");
  mnuHorizontal = item(window, "Tile &Horizontal", "mnuHorizontal");
  mnuVertical = item(window, "Tile &Vertical", "mnuVertical");
  mnuMinimize = item(window, "&Minimize All", "mnuMinimize");
  mnuArrange = item(window, "&Arrange Icons", "mnuArrange");
  mnuCascade->setStatusTip(QStringLiteral("Cascade windows"));
  mnuHorizontal->setStatusTip(QStringLiteral("Tile windows horizontal"));
  mnuVertical->setStatusTip(QStringLiteral("Tile windows vertical"));
  mnuMinimize->setStatusTip(QStringLiteral("Minimize all windows"));
  mnuArrange->setStatusTip(QStringLiteral("Arrange iconized windows"));

  mnuAbout = menuBar()->addAction(QStringLiteral("&About"));
  mnuAbout->setObjectName(QStringLiteral("mnuAbout"));

  // No session is open yet. Disabling a submenu's action puts its whole submenu out of reach,
  // which is why mnuCameraShow need not be listed beside mnuCamera. A disabled action does not
  // answer its shortcut either, so Find, Send line and Run script again do nothing from the
  // keyboard until they are enabled.
  for (QAction *off :
       {mnuSaveChild,      mnuSaveChildAs, mnuClose,        mnuConnect,     mnuDisconnect,
        mnuDisplay,        mnuCamera,      mnuCameraHide,   mnuCameraShoot, mnuCameraSave,
        mnuUpdateCFG,      mnuUpgradeFW,   mnuReconnect,    mnuFind,        mnuHistory,
        mnuPasteSlowly,    mnuSendLine,    mnuSendTextFile, mnuPlot,        mnuRunScript,
        mnuRunScriptAgain, mnuMacroKeys,   mnuMacroBar})
    off->setEnabled(false);
  mnuCamera->setVisible(CameraCommandsShown);

  // The toolbar's New button shows this menu. Its actions are separate from those under File, so
  // each handler is connected twice below.
  popMnuNew = new QMenu(this);
  popMnuNew->setObjectName(QStringLiteral("popMnuNew"));
  QAction *popCom = popMnuNew->addAction(QStringLiteral("COM-port connection"));
  QAction *popTcp = popMnuNew->addAction(QStringLiteral("TCP-socket connection"));
  QAction *popModem = popMnuNew->addAction(QStringLiteral("MODEM connection"));

  // Takes only handlers without parameters; Qt drops the checked flag that triggered carries.
  auto on = [this](QAction *action, void (TMainFrm::*handler)()) {
    connect(action, &QAction::triggered, this, handler);
  };
  on(MnuNewCOM, &TMainFrm::MnuNewCOMClick);
  on(popCom, &TMainFrm::MnuNewCOMClick);
  on(TCPsocketconnection, &TMainFrm::TCPsocketconnectionClick);
  on(popTcp, &TMainFrm::TCPsocketconnectionClick);
  on(MnuNewMODEM, &TMainFrm::MnuNewMODEMClick);
  on(popModem, &TMainFrm::MnuNewMODEMClick);
  on(mnuOpenChild, &TMainFrm::mnuOpenChildClick);
  on(mnuSaveChild, &TMainFrm::mnuSaveChildClick);
  on(mnuSaveChildAs, &TMainFrm::mnuSaveChildAsClick);
  on(mnuClose, &TMainFrm::mnuCloseClick);
  on(mnuExit, &TMainFrm::mnuExitClick);
  // The handler is told which control was used, as the toolbar's Connect button calls it too, with
  // itself as the argument.
  connect(mnuConnect, &QAction::triggered, this, [this] { mnuConnectClick(mnuConnect); });
  on(mnuDisconnect, &TMainFrm::mnuDisconnectClick);
  on(mnuCopy, &TMainFrm::mnuCopyClick);
  on(mnuPaste, &TMainFrm::mnuPasteClick);
  connect(mnuDisplayText, &QAction::triggered, this, [this] { setDisplayMode(dmText); });
  connect(mnuDisplayHex, &QAction::triggered, this, [this] { setDisplayMode(dmHex); });
  connect(mnuDisplayMixed, &QAction::triggered, this, [this] { setDisplayMode(dmMixed); });
  on(mnuCaptureStart, &TMainFrm::mnuCaptureStartClick);
  on(mnuCaptureStop, &TMainFrm::mnuCaptureStopClick);
  connect(mnuReconnect, &QAction::triggered, this, &TMainFrm::mnuReconnectClick);
  connect(mnuTimeLog, &QAction::triggered, this, &TMainFrm::mnuTimeLogClick);
  on(mnuFind, &TMainFrm::mnuFindClick);
  on(mnuPasteSlowly, &TMainFrm::mnuPasteSlowlyClick);
  connect(mnuSendLine, &QAction::triggered, this, &TMainFrm::mnuSendLineClick);
  connect(mnuPlot, &QAction::triggered, this, &TMainFrm::mnuPlotClick);
  on(mnuSendTextFile, &TMainFrm::mnuSendTextFileClick);
  on(mnuRunScript, &TMainFrm::mnuRunScriptClick);
  on(mnuRunScriptAgain, &TMainFrm::mnuRunScriptAgainClick);
  on(mnuMacroKeys, &TMainFrm::mnuMacroKeysClick);
  connect(mnuMacroBar, &QAction::triggered, this, &TMainFrm::mnuMacroBarClick);
  on(mnuYmodemSend, &TMainFrm::mnuYmodemSendClick);
  on(mnuYmodemRecv, &TMainFrm::mnuYmodemRecvClick);
  on(mnuUpgradeFW, &TMainFrm::mnuUpgradeFWClick);
  on(mnuUpdateCFG, &TMainFrm::mnuUpdateCFGClick);
  on(mnuCascade, &TMainFrm::mnuCascadeClick);
  on(mnuHorizontal, &TMainFrm::mnuHorizontalClick);
  on(mnuVertical, &TMainFrm::mnuVerticalClick);
  on(mnuMinimize, &TMainFrm::mnuMinimizeClick);
  on(mnuArrange, &TMainFrm::mnuArrangeClick);
  on(mnuAbout, &TMainFrm::mnuAboutClick);
}

void TMainFrm::buildToolbar(QWidget *strip) {
  // The slot is the address of the member that receives the button, so one loop can fill all eight
  // members.
  struct Button {
    QToolButton **slot;
    const char *name;
    int left;
    const char *hint;
    QStyle::StandardPixmap glyph;
  };
  // The strip has no layout, so the left edges are fixed by hand: 28 pixels apart within a group
  // (25 for the button and 3 for the gap) and 36 between groups, as from 32 to 68. A new button
  // means moving those to its right.
  const Button buttons[] = {
      {&btnNew, "btnNew", 4, "New", QStyle::SP_FileIcon},
      {&btnOpen, "btnOpen", 32, "Open", QStyle::SP_DialogOpenButton},
      {&btnConnect, "btnConnect", 68, "Connect", QStyle::SP_MediaPlay},
      {&btnDisconnect, "btnDisconnect", 96, "Disconnect", QStyle::SP_MediaStop},
      {&btnCameraShow, "btnCameraShow", 132, "Show camera window", QStyle::SP_DesktopIcon},
      {&btnCameraHide, "btnCameraHide", 160, "Hide camera window", QStyle::SP_TitleBarMinButton},
      {&btnCameraShoot, "btnCameraShoot", 188, "Shoot picture", QStyle::SP_DialogApplyButton},
      {&btnCameraSave, "btnCameraSave", 216, "Save picture to file", QStyle::SP_DialogSaveButton},
  };
  for (const Button &b : buttons) {
    auto *button = new QToolButton(strip);
    button->setObjectName(QLatin1String(b.name));
    // Centres the button in the strip: (33 - 25) / 2 leaves 4 pixels above it.
    button->setGeometry(b.left, (kToolbarHeight - 25) / 2, 25, 25);
    button->setAutoRaise(true);
    button->setToolTip(QLatin1String(b.hint));
    button->setIcon(style()->standardIcon(b.glyph));
    *b.slot = button;
  }
  // The members are filled by the loop above, so this has to come after it.
  for (QToolButton *off :
       {btnConnect, btnDisconnect, btnCameraShow, btnCameraHide, btnCameraShoot, btnCameraSave})
    off->setEnabled(false);
  for (QToolButton *camera : {btnCameraShow, btnCameraHide, btnCameraShoot, btnCameraSave})
    camera->setVisible(CameraCommandsShown);
  connect(btnNew, &QToolButton::clicked, this, &TMainFrm::btnNewClick);
  connect(btnOpen, &QToolButton::clicked, this, &TMainFrm::mnuOpenChildClick);
  connect(btnConnect, &QToolButton::clicked, this, [this] { mnuConnectClick(btnConnect); });
  connect(btnDisconnect, &QToolButton::clicked, this, &TMainFrm::mnuDisconnectClick);
}

// Rewrites every mark, which also makes the items exclusive. Qt toggles a checkable item before
// its handler runs, so choosing 640x480 when it is already ticked clears it, and this call with
// 480 ticks it again. A size that matches no item is kept, with no item ticked.
void TMainFrm::SetCameraSize(int size) {
  m_cameraSize = size;
  for (QAction *item : CameraSizeItems)
    item->setChecked(item->data().toInt() == size);
}

void TMainFrm::mnuCamera128pClick(QAction *item) {
  SetCameraSize(item->data().toInt());
  // The file is loaded afresh so that writing it back changes this one value and keeps the rest.
  // With no readable file none is created, and the choice lasts only for this run.
  Configuration last;
  if (!loadLastSession(last))
    return;
  last.setValue("CAMERASIZE", QByteArray::number(m_cameraSize));
  try {
    last.saveToFile(lastSessionFile());
  } catch (const FileError &) {
    // The size is already in effect; the file only remembers it.
  }
}

// Changes the dialogs only; nothing is written to the last-session file here.
void TMainFrm::SetConfigFolder(const QString &folder) {
  m_saveDlg.InitialDir = folder;
  OpenDlg.InitialDir = folder;
}

int TMainFrm::SessionCount() const { return sessions().size(); }

// In the order the sessions were opened, which is the MDI area's default. Windows holding anything
// other than a TChildFrm are left out.
QList<TChildFrm *> TMainFrm::sessions() const {
  QList<TChildFrm *> list;
  for (QMdiSubWindow *window : m_mdi->subWindowList())
    if (auto *child = qobject_cast<TChildFrm *>(window->widget()))
      list << child;
  return list;
}

// Does nothing when no session is active, so callers need no test of their own.
void TMainFrm::runOnActive(void (TChildFrm::*operation)()) {
  if (TChildFrm *child = activeSession())
    (child->*operation)();
}

TChildFrm *TMainFrm::activeSession() const {
  QMdiSubWindow *window = m_mdi->activeSubWindow();
  return window ? qobject_cast<TChildFrm *>(window->widget()) : nullptr;
}

TChildFrm *TMainFrm::addSession(TChildFrm *child) {
  // The MDI area wraps the session in a frame window that owns it, so deleting the frame deletes
  // the session.
  QMdiSubWindow *window = m_mdi->addSubWindow(child);
  // The new window is already counted, so its own index is count - 1: the third session gets slot
  // 2 of 3.
  const int count = int(m_mdi->subWindowList().size());
  window->setGeometry(cascadeSlot(count - 1, count));
  window->show();
  // Read from the actions rather than written out again, so a shortcut changed in buildMenus
  // reaches the terminal as well.
  child->AdTerminal->setReservedKeys(
      {mnuFind->shortcut(), mnuSendLine->shortcut(), mnuRunScriptAgain->shortcut()});
  // Keys typed from now on are meant for this logger, whatever dialog its
  // connect shows first.
  bringToFront(window);
  child->FormCreate();
  return child;
}

// The terminal takes the keyboard; until its link first comes up it is
// hidden, and takes it from the window's frame then (showTerminal).
void TMainFrm::bringToFront(QMdiSubWindow *window) {
  // Works from the outside in: the main window, then the session's frame within it, then the
  // widget that gets the keys.
  activateWindow();
  m_mdi->setActiveSubWindow(window);
  window->raise();
  auto *child = qobject_cast<TChildFrm *>(window->widget());
  if (child && child->terminalShown())
    child->AdTerminal->setFocus(Qt::OtherFocusReason);
  else
    window->setFocus(Qt::OtherFocusReason);
}

TChildFrm *TMainFrm::OpenSessionFile(const QString &path) {
  TChildFrm *child = addSession(new TChildFrm(this, path));
  // The activation signal can come while addSession is still bringing the window forward, before
  // the session's FormCreate has run, so the commands are brought up to date again here.
  UpdateCommandState();
  return child;
}

// Dialog can be any class built from a parent and a Configuration whose ShowModal returns mrOk on
// acceptance. The dialog works on the local configuration, so cancelling leaves no trace. The
// template is defined in this source file and is used by the three handlers below.
template <class Dialog> void TMainFrm::newSession() {
  Configuration configuration;
  Dialog dialog(this, configuration);
  if (dialog.ShowModal() != mrOk)
    return;
  addSession(new TChildFrm(this, configuration));
  UpdateCommandState();
}

void TMainFrm::MnuNewCOMClick() { newSession<TCOMPropDlg>(); }
void TMainFrm::TCPsocketconnectionClick() { newSession<TTCPPropDlg>(); }
void TMainFrm::MnuNewMODEMClick() { newSession<TModemPropDlg>(); }

void TMainFrm::mnuOpenChildClick() {
  // The last file chosen is not offered again, but the folder in InitialDir stays.
  OpenDlg.FileName.clear();
  if (OpenDlg.Execute())
    OpenSessionFile(OpenDlg.FileName);
}

// popup returns at once, and the choice arrives later through the menu actions' signals.
void TMainFrm::btnNewClick() { popMnuNew->popup(QCursor::pos()); }

QRect TMainFrm::workArea() const {
  // Before the frame is first shown the viewport has no size yet; the area's
  // own frame does.
  if (!m_mdi->isVisible()) {
    // Forces the pending layout now, as otherwise the MDI area would not yet have its final size.
    // Only the size is used, since session windows are placed relative to the viewport's own
    // corner.
    layout()->activate();
    return QRect(QPoint(0, 0), m_mdi->contentsRect().size());
  }
  return m_mdi->viewport()->rect();
}

// Each window one title bar below and right of the one before, all of one size
// so that the last still fits; at most half the area is given to the steps,
// then the places repeat from the top-left corner.
QRect TMainFrm::cascadeSlot(int index, int count) const {
  const QRect area = workArea();
  // At least 1, because the next line divides by it and a style may report no title bar height.
  const int step = std::max(1, style()->pixelMetric(QStyle::PM_TitleBarHeight));
  // With an area of 1000x700 and a 25 pixel title bar this gives 700 / 2 / 25 + 1 = 15 places. The
  // added 1 keeps the count above zero in a tiny area, which both the clamp and the remainder
  // below depend on.
  const int places = std::min(area.width(), area.height()) / 2 / step + 1;
  // Continuing that example, 3 windows give an offset of 50 and the full 658x545 still fits. With
  // 20 windows the count is held at 15, the offset is 350 and the size shrinks to 650x350.
  const int lastOffset = step * (std::clamp(count, 1, places) - 1);
  const QSize size = kSessionWindowSize.boundedTo(area.size() - QSize(lastOffset, lastOffset));
  // The window at index 15 wraps round to offset 0 and covers the first one's place.
  const int offset = step * (std::max(0, index) % places);
  return QRect(area.topLeft() + QPoint(offset, offset), size);
}

// The active window ends on top, the others in the order they were opened.
void TMainFrm::mnuCascadeClick() {
  QList<QMdiSubWindow *> windows;
  // Minimised windows are left alone and take up no slot, so the cascade has no gaps.
  for (QMdiSubWindow *window : m_mdi->subWindowList())
    if (!window->isMinimized())
      windows << window;
  // removeOne finds nothing when there is no active window or it is minimised, and then nothing is
  // appended.
  if (QMdiSubWindow *active = m_mdi->activeSubWindow(); windows.removeOne(active))
    windows << active;
  for (int i = 0; i < windows.size(); ++i) {
    // A maximised window has to return to its normal state before it is given a place in the
    // cascade.
    windows[i]->showNormal();
    windows[i]->setGeometry(cascadeSlot(i, int(windows.size())));
    windows[i]->raise();
  }
}

void TMainFrm::tile(Qt::Orientation orientation) {
  const QList<QMdiSubWindow *> windows = m_mdi->subWindowList();
  // Also keeps the divisions below from dividing by zero.
  if (windows.isEmpty())
    return;
  // Unlike the cascade, tiling brings minimised windows back too, so each window gets a share of
  // the area.
  for (QMdiSubWindow *window : windows)
    window->showNormal();
  const QRect area = m_mdi->viewport()->rect();
  const int count = int(windows.size());
  for (int i = 0; i < count; ++i) {
    if (orientation == Qt::Horizontal) {
      // Whole pixels only: 700 shared by 3 gives 233 each and leaves 1 pixel free at the bottom.
      const int height = area.height() / count;
      windows[i]->setGeometry(0, i * height, area.width(), height);
    } else {
      const int width = area.width() / count;
      windows[i]->setGeometry(i * width, 0, width, area.height());
    }
  }
}

// Horizontal tiling stacks the windows one above the other.
void TMainFrm::mnuHorizontalClick() { tile(Qt::Horizontal); }
void TMainFrm::mnuVerticalClick() { tile(Qt::Vertical); }

void TMainFrm::mnuMinimizeClick() {
  const QList<QMdiSubWindow *> windows = m_mdi->subWindowList();
  for (auto it = windows.rbegin(); it != windows.rend(); ++it)
    (*it)->showMinimized();
}

void TMainFrm::mnuArrangeClick() {
  // Minimised windows in a row along the bottom edge.
  int left = 0;
  const int bottom = m_mdi->viewport()->height();
  for (QMdiSubWindow *window : m_mdi->subWindowList()) {
    if (!window->isMinimized())
      continue;
    // Each window keeps its size and its lower edge meets the viewport's. Two minimised windows
    // 200 wide land at 0 and 200, whatever other windows stand between them in the list.
    window->move(left, bottom - window->height());
    left += window->width();
  }
}

void TMainFrm::mnuAboutClick() {
  // The placeholders go by number, so the version, third in the argument list, appears second in
  // the text. Passing all the values in one call means a percent sign inside one of them is not
  // taken for a placeholder.
  prompts().message(QStringLiteral("%1 (%3) - terminal for %2 field data loggers\n%4\n%5")
                        .arg(QLatin1String(kApplicationTitle), QLatin1String(kLoggerModelName),
                             QLatin1String(kPackageVersion), QLatin1String(kCopyrightNotice),
                             QLatin1String(kLicenceName)));
}

void TMainFrm::StartupTimerTimer() {
  StartupTimer->stop();
  // The list has to come without the program's own name, which would otherwise be opened as a
  // session. Any argument replaces the last session rather than adding to it.
  if (m_arguments.isEmpty())
    OpenSessionFile(lastSessionFile());
  for (const QString &argument : m_arguments)
    OpenSessionFile(argument);
  UpdateCommandState();
}

// Exit asks only about running transfers: unsaved configurations close
// without a word. Every answer is in before any transfer is stopped.
void TMainFrm::closeEvent(QCloseEvent *event) {
  // A session can disappear while a later question is on screen, and QPointer then turns null
  // instead of dangling.
  QList<QPointer<TChildFrm>> busy;
  for (TChildFrm *session : sessions()) {
    const QString question = session->transferQuestion();
    if (question.isEmpty())
      continue;
    // One refusal cancels the whole exit. If the first session's transfer may stop but the third's
    // may not, the event is ignored and the first transfer runs on, as nothing has been stopped
    // yet.
    if (!prompts().confirm(question)) {
      event->ignore();
      return;
    }
    busy << session;
  }
  // Each QPointer is read only when its turn comes, so a session that goes away while an earlier
  // transfer is being stopped is skipped.
  for (TChildFrm *session : busy)
    if (session)
      session->stopTransfer();
  QMainWindow::closeEvent(event);
}

void TMainFrm::dragEnterEvent(QDragEnterEvent *event) {
  // Without this acceptance Qt delivers no drop. Only the presence of addresses is tested here;
  // WMDropFiles sorts out which of them are local files.
  if (event->mimeData()->hasUrls())
    event->acceptProposedAction();
}

void TMainFrm::dropEvent(QDropEvent *event) {
  event->acceptProposedAction();
  WMDropFiles(event->mimeData()->urls());
}

// Every dropped local file opens as a configuration, whatever its type.
void TMainFrm::WMDropFiles(const QList<QUrl> &urls) {
  for (const QUrl &url : urls) {
    // Other addresses are passed over without a message, so dropping two files together with a web
    // link opens two sessions.
    if (url.isLocalFile() && !url.toLocalFile().isEmpty())
      OpenSessionFile(url.toLocalFile());
  }
}

} // namespace qrl
