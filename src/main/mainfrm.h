/*
 * Declares the main window through which menu and toolbar commands reach the session windows. The
 * handlers shown look up the active session, pass the command to it and then call
 * UpdateCommandState(), usually even when no session was there to act. Sessions reach back through
 * the SessionHost interface, so they share this window's camera size, configuration folder and
 * save dialogs.
 */
#pragma once

#include "dialogs/filedialog.h"
#include "session/sessionhost.h"
#include "terminal/ttyemulator.h"

#include <QMainWindow>
#include <QStringList>
#include <QUrl>

class QAction;
class QMdiArea;
class QMdiSubWindow;
class QMenu;
class QTimer;
class QToolButton;

namespace qrl {

// Only declared here: a source file that calls a session's members needs session/childfrm.h as
// well, as sendcommands.cpp does.
class TChildFrm;

// The main window: an MDI frame holding one child window per session, its
// menus and toolbar, the shared file dialogs and the program-wide settings.
class TMainFrm : public QMainWindow, public SessionHost {
  Q_OBJECT
public:
  explicit TMainFrm(QStringList arguments = {}, QWidget *parent = nullptr);
  ~TMainFrm() override; // FormDestroy

  // SessionHost
  void UpdateCommandState() override;
  int CameraSize() const override { return m_cameraSize; }
  // The save dialog's InitialDir is the setting itself, with no separate copy: whatever changes
  // that field changes the configuration folder for every caller.
  QString ConfigFolder() const override { return m_saveDlg.InitialDir; }
  void SetConfigFolder(const QString &folder) override;
  // Returned by reference, so what one session sets on the dialog is still there when the next one
  // uses it.
  FileDialog &SaveDlg() override { return m_saveDlg; }
  FileDialog &SavePictureDlg() override { return m_savePictureDlg; }
  int SessionCount() const override;

  bool CameraCommandsShown = false;
  void SetCameraSize(int size);
  TChildFrm *OpenSessionFile(const QString &path);
  // Null when no session is active; callers test the result before using it.
  TChildFrm *activeSession() const;
  QList<TChildFrm *> sessions() const;
  QMdiArea *mdiArea() const { return m_mdi; }

  FileDialog OpenDlg;
  FileDialog TransferDialog;
  FileDialog UpgradeDlg;
  FileDialog UpdateDlg;

  // Menu items, named after their handlers.
  QAction *MnuNewCOM, *TCPsocketconnection, *MnuNewMODEM, *mnuOpenChild, *mnuSaveChild,
      *mnuSaveChildAs, *mnuClose, *mnuExit;
  QAction *mnuCopy, *mnuPaste, *mnuFind;
  QAction *mnuHistory;
  QList<QAction *> HistoryItems;
  QAction *mnuConnect, *mnuDisconnect, *mnuDisplay, *mnuDisplayText, *mnuDisplayHex,
      *mnuDisplayMixed;
  QAction *mnuCamera, *mnuCameraShow, *mnuCameraHide, *mnuCameraShoot, *mnuCameraSave;
  QList<QAction *> CameraSizeItems, CompressionItems;
  QAction *mnuCapture, *mnuCaptureStart, *mnuCaptureStop, *mnuTimeLog;
  QAction *mnuYmodem, *mnuYmodemSend, *mnuYmodemRecv;
  QAction *mnuUpdateCFG, *mnuUpgradeFW;
  QAction *mnuReconnect;
  QAction *mnuPasteSlowly, *mnuSendLine, *mnuSendTextFile;
  QAction *mnuPlot;
  QAction *mnuRunScript, *mnuRunScriptAgain;
  QAction *mnuMacroKeys, *mnuMacroBar;
  QAction *mnuCascade, *mnuHorizontal, *mnuVertical, *mnuMinimize, *mnuArrange;
  QAction *mnuAbout;
  QMenu *popMnuNew;
  QToolButton *btnNew, *btnOpen, *btnConnect, *btnDisconnect, *btnCameraShow, *btnCameraHide,
      *btnCameraShoot, *btnCameraSave;

  // Handlers.
  void MnuNewCOMClick();
  void TCPsocketconnectionClick();
  void MnuNewMODEMClick();
  void mnuOpenChildClick();
  void mnuSaveChildClick();
  void mnuSaveChildAsClick();
  void mnuCloseClick();
  void mnuExitClick();
  void mnuConnectClick(QObject *sender);
  void mnuDisconnectClick();
  void mnuCopyClick();
  void mnuPasteClick();
  void mnuCaptureStartClick();
  void mnuCaptureStopClick();
  void mnuTimeLogClick(bool on);
  void mnuFindClick();
  void mnuHistoryClick(QAction *item);
  void mnuReconnectClick(bool on);
  void mnuPasteSlowlyClick();
  void mnuSendLineClick(bool on);
  void mnuPlotClick(bool on);
  // A cancelled dialog gives an empty path, and then nothing is sent.
  void mnuSendTextFileClick();
  void mnuRunScriptClick();
  // Does nothing until the active session has a script file, the same path that
  // mnuRunScriptClick() presets in its dialog.
  void mnuRunScriptAgainClick();
  void mnuMacroKeysClick();
  void mnuMacroBarClick(bool on);
  void mnuYmodemSendClick();
  void mnuYmodemRecvClick();
  void mnuUpgradeFWClick();
  void mnuUpdateCFGClick();
  void mnuCamera128pClick(QAction *item);
  void mnuCameraShowClick();
  void mnuCameraHideClick();
  void mnuCameraShootClick();
  void mnuCameraSaveClick();
  void btnNewClick();
  void mnuCascadeClick();
  void mnuHorizontalClick();
  void mnuVerticalClick();
  void mnuMinimizeClick();
  void mnuArrangeClick();
  void mnuAboutClick();
  void StartupTimerTimer();
  void WMDropFiles(const QList<QUrl> &urls);

protected:
  void closeEvent(QCloseEvent *event) override;
  // Qt delivers a drop only where the drag was accepted, so what is refused here never gets to
  // dropEvent().
  void dragEnterEvent(QDragEnterEvent *event) override;
  void dropEvent(QDropEvent *event) override;
  // Returning true swallows the shortcut before mnuSendLine toggles: a visible line without the
  // keyboard gets open() and stays shown. With the keyboard already in the line the result is
  // false, the action toggles and mnuSendLineClick(false) follows.
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  void FormCreate();
  void buildMenus();
  void buildToolbar(QWidget *strip);
  void readLastSession();
  // The body is not in this header, so it must be visible in whichever source file instantiates
  // it.
  template <class Dialog> void newSession();
  TChildFrm *addSession(TChildFrm *child);
  // In front, active and with the keyboard.
  void bringToFront(QMdiSubWindow *window);
  // Where session windows may lie: the visible part of the MDI area.
  QRect workArea() const;
  // The index-th place of a cascade of count windows, wholly inside the work area.
  QRect cascadeSlot(int index, int count) const;
  void tile(Qt::Orientation orientation);
  void setDisplayMode(TDisplayMode mode);
  // Takes only TChildFrm methods without arguments or result; commands that carry a value, such as
  // SetSendLine(on), call activeSession() themselves.
  void runOnActive(void (TChildFrm::*operation)());
  void runCameraCommand(void (TChildFrm::*operation)());
  void wireCameraCommands();

  QMdiArea *m_mdi;
  QTimer *StartupTimer;
  QStringList m_arguments;
  int m_cameraSize = 480;
  // Members are destroyed before the QMainWindow base deletes its remaining child widgets, so a
  // widget deleted that late must not call SaveDlg() or ConfigFolder().
  FileDialog m_saveDlg;
  FileDialog m_savePictureDlg;
};

} // namespace qrl
