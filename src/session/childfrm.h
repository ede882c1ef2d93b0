#pragma once

#include "comms/triggers.h"
#include "config/configuration.h"
#include "console/heldinput.h"
#include "console/pacedsender.h"
#include "console/scriptdialogue.h"
#include "maintenance/cameradownload.h"
#include "maintenance/maintenanceexchange.h"
#include "plot/seriesstore.h"
#include "terminal/ttyemulator.h"

#include <QElapsedTimer>
#include <QRect>
#include <QWidget>

#include <optional>

class QLabel;
class QFrame;
class QProgressBar;
class QPushButton;
class QMenu;
class QAction;
class QTimer;
class QSplitter;

namespace qrl {

class TApdWinsockPort;
class TApdTapiDevice;
class TApdDataPacket;
class TApdProtocol;
class TAdTerminal;
class CaptureFile;
class SessionLog;
class FindBar;
class PictureView;
class AutoReconnect;
class StatusLine;
class RelayReply;
class SendLine;
class PlotPane;
class MacroBar;

// One session: a child window of the main window that talks to one logger over
// one link. It owns its configuration, its port and everything watching it.
class TChildFrm : public QWidget {
  Q_OBJECT
public:
  // New session from a configuration a settings dialog has just filled.
  TChildFrm(QWidget *owner, const qrl::Configuration &configuration);
  // Session from a configuration file (which need not exist).
  TChildFrm(QWidget *owner, const QString &path);
  ~TChildFrm() override; // FormDestroy

  // --- document state ---
  qrl::Configuration Configuration;
  QString ConfigFileName;
  bool Unsaved = false;
  QByteArray SessionPassword;
  QString CaptureFileName() const;
  // The time-stamped log beside the session file, with ".log".
  QString LogFileName() const;

  void SaveConfiguration();
  void SaveConfigurationAs();

  // --- session record ---
  QString StatusText;
  quint8 LastRxChar = 0;
  TDisplayMode DisplayMode = dmText;
  QByteArray LoggerSN;
  bool LinkEstablished = false;
  quint16 LinkTrigger = 0;
  double LoggerVersion = 0;
  bool RunningMode = false;
  QString OperationTitle;

  // --- lifecycle ---
  void FormCreate();
  void Connect();
  void Disconnect();
  bool portOpen() const;
  // "RECONNECT": bring a dropped link back without the user.
  bool autoReconnect() const;
  void SetAutoReconnect(bool on);
  AutoReconnect *reconnector() const { return m_reconnect; }

  // --- terminal ---
  void SetDisplayMode(TDisplayMode mode);
  void SetTerminalActive(bool active);
  bool terminalActive() const;
  bool terminalShown() const;
  void StartCapture();
  void StopCapture();
  int captureMode() const; // 0 off, 1 on, 2 append
  // "TIMELOG": the time-stamped log is kept whenever the terminal receives.
  bool timeLogChosen() const;
  bool timeLogRunning() const;
  void SetTimeLog(bool on);
  // "HISTORY": rows kept above the screen (absent: the default).
  int historyRows() const;
  void SetHistoryRows(int rows);
  void EditFindClick();
  FindBar *findBar() const { return m_findBar; }
  void EditCopyItemClick();
  void EditPasteItemClick();

  // --- sending to the logger's console ---
  // "SENDLINE": the send line under the terminal; "SENDEOL" its line end.
  SendLine *sendLine() const { return m_sendLine; }
  bool sendLineChosen() const;
  void SetSendLine(bool on);
  // The send line's history beside the session file, with ".history".
  QString SendHistoryFileName() const;
  // The clipboard's text or a file's, paced as the pacing dialog sets.
  void PasteSlowlyClick();
  void SendTextFile(const QString &path);
  PacedSender *pacedSender() const { return m_paced; }

  // --- console scripts ---
  // "SCRIPT": the script file chosen last in this session.
  QString scriptFile() const;
  // Runs a script file on the link, as qrl-fleet exec would; one that does not
  // parse is refused with its line before anything is sent.
  void RunScript(const QString &path);
  void RunScriptAgain();
  bool scriptRunning() const;

  // --- macro keys ---
  // "MACRO1" to "MACRO12": what F1 to F12 and the macro bar's buttons send;
  // "MACROBAR": the bar under the terminal is shown.
  void EditMacroKeys();
  bool macroBarChosen() const;
  void SetMacroBar(bool on);
  MacroBar *macroBar() const { return m_macroBar; }
  // Sends key `index`'s text (0 for F1); an unset key sends nothing.
  void SendMacroKey(int index);

  // --- plot ---
  // "PLOT": the plot of the received readings beside the terminal. Readings
  // are collected only while it is chosen, so a session without it pays nothing.
  bool plotChosen() const;
  void SetPlot(bool on);
  PlotPane *plotPane() const { return m_plotPane; }
  const SeriesStore &plotData() const { return m_plotData; }
  void SavePlotImage();
  void SavePlotData();

  // --- maintenance transfers and the progress strip ---
  // Title of the running transfer, shown on the strip; visible or not, the bar
  // starts again at 0 (its maximum is the caller's).
  void ShowProgress(const QString &title, bool visible);
  // The strip shown for a transfer with the bar at 0 of `maximum`, and hidden
  // again at its end; both refresh the commands.
  void StartProgress(const QString &title, int maximum);
  void EndProgress();
  void StartFirmwareUpgrade(const QString &path);
  void StartConfigUpdate(const QString &path);
  void RemoveProtocolTriggers();
  void FreeTransferStream();
  void CancelXfrBtnClick();
  bool progressShown() const;
  // A transfer is on: a maintenance exchange, YMODEM or a camera step.
  bool transferRunning() const;
  // Close and Exit ask this first while a transfer runs (empty when none
  // does); on Yes the caller stops it as its Abort does.
  QString transferQuestion() const;
  void stopTransfer();

  // --- YMODEM ---
  void StartYmodemSend(const QString &file);
  void StartYmodemReceive(const QString &folder);
  void yModemProtocolProtocolStatus();
  void yModemProtocolProtocolError(int code);
  void yModemProtocolProtocolFinish(int code);
  // --- camera ---
  void CameraShow();
  void CameraHide();
  void CameraShoot();
  void SavePicture();
  // On from camera-on until the pass-through is closed again.
  bool CameraMode() const;
  bool cameraShown() const;
  // Between Hide and the close of the pass-through it waits for.
  bool cameraClosing() const;
  int pictureWidth() const; // 0 without a picture

  // --- controls ---
  QFrame *ProgressPanel;
  QLabel *ProgressTitle;
  QProgressBar *ProgressBar;
  QPushButton *CancelXfrBtn;
  TAdTerminal *AdTerminal;
  QFrame *CameraPanel;
  PictureView *CameraImage;
  StatusLine *StatusPanel;
  QLabel *StatusLab;
  QLabel *ErrorLab;
  QMenu *EditMenu;

  // --- components ---
  TApdWinsockPort *ApdComPort;
  TApdTapiDevice *ApdTapiDevice;
  TApdDataPacket *ApdSNPacket;
  TApdDataPacket *ApdVersionPacket;
  TApdDataPacket *ApdConfigPacket;
  TApdDataPacket *ApdRunningPacket;
  // The upgrade and update exchange with the logger; its pump is the
  // session's 100 ms TransferTimer.
  MaintenanceExchange *Maintenance;
  TApdProtocol *yModemProtocol;
  // The camera exchange through the logger's pass-through.
  CameraDownload *Camera;

  // Event handlers of the port and dial-up components.
  void ApdComPortWsConnect();
  void ApdComPortWsAccept();
  void ApdComPortWsDisconnect();
  void ApdComPortWsError(int code);
  void ApdComPortDeviceLost(const QString &message);
  void ApdTapiDeviceTapiPortOpen();
  void ApdTapiDeviceTapiPortClose();
  void ApdTapiDeviceTapiFail();
  void ApdComPortTrigger(TriggerKind kind, quint16 handle);
  void ApdSNPacketStringPacket(const QByteArray &data);
  void ApdVersionPacketStringPacket(const QByteArray &data);
  void ApdConfigPacketStringPacket(const QByteArray &data);
  void ApdRunningPacketStringPacket(const QByteArray &data);
  void SendLinkCommand();
  void LinkTriggerFired();

protected:
  void closeEvent(QCloseEvent *event) override; // FormClose
  bool eventFilter(QObject *watched, QEvent *event) override;

private:
  void buildWindow();
  void wireTerminal();
  void createComponents();
  void setCaptionFromFile();
  void writeLastSession();
  void storeLastSession(bool withCameraSize);
  void showLinkError(const QString &text);
  // The error label's word after an aborted upload, until a new transfer.
  void showTransferNote(const QString &text);
  // Ends a transfer the link's end cut short with its failure, box and label.
  void reportLinkLost();
  void clearTransferNote();
  void setStatus(const QString &suffix);
  void updateCommands();
  void closeWindow();
  void showTerminal();
  void connectSerial();
  void connectModem();
  void connectSocket();
  void sendSubAndClose();
  void rememberFolder(const char *key, const QString &folder);
  void startMaintenance(MaintenanceKind kind, const char *key, const QString &path);
  void MaintenancePhaseChanged(MaintenanceExchange::Phase phase);
  void MaintenanceFinished(MaintenanceExchange::Result result, const QString &message);
  void createCamera();
  void sendNow(const QByteArray &bytes);
  void finishCameraHide();
  void CameraStepStarted(const QString &title);
  void CameraPacketProgress(int number, int count);
  void CameraFailed(CameraDownload::Failure failure);
  void CameraPictureComplete(const QByteArray &jpeg);
  void CameraLinkLost();
  void AdTTYEmulatorProcessChar(QByteArrayView bytes);
  void AdTerminalKeyUp(int key);
  void AdTerminalBackspace();
  // Typed keys, pastes and send-line entries; `onSent` runs once they have
  // been handed to the port, which may be later when something holds them.
  void sendTyped(const QByteArray &bytes, std::function<void()> onSent = {});
  void sendToPort(const QByteArray &bytes);
  void wireSending();
  bool sendLineBytes(const QByteArray &bytes, std::function<void()> onSent);
  bool choosePacing(const QString &caption);
  void startPacedSend(const QByteArray &text, const QString &title);
  void PacedSendFinished(PacedSender::Result result, const QString &message);
  // `cutLine`: what stopped left a line half sent, which held input would end.
  void releaseHeldInput(bool cutLine, QString &message, const QString &what);
  void ScriptStepStarted();
  void ScriptLinkClosed();
  void ScriptFinished(ScriptDialogue::Result result, const QString &message);
  void stopScriptQuietly();
  void wireMacroKeys();
  void showMacroKeys();
  MacroBar *m_macroBar;
  ScriptDialogue *m_script = nullptr;
  void applyTerminalChoices();
  void logSent(QByteArrayView bytes);
  void logPauseCheck();
  void showLogError(const QString &message);
  CaptureFile *m_capture;
  SessionLog *m_log;
  QTimer *m_logPause;
  QElapsedTimer m_logLastData;
  FindBar *m_findBar;
  QString TransferNote;
  QTimer *CameraHideWait;
  HeldInput *m_held; // typed during CameraHideWait or a paced send
  QTimer *CameraProgressPace;
  int CameraProgressValue = 0;
  AutoReconnect *m_reconnect;
  // What the relay said before it joined the link, to name a refusal.
  std::unique_ptr<RelayReply> m_relayReply;
  SendLine *m_sendLine;
  PacedSender *m_paced;
  void buildPlot();
  void showPlotIfChosen();
  // The window grows by `plotWidth` (within the main window) as the plot comes,
  // and goes back to its old size as the plot goes if nobody moved it since.
  void widenForPlot(int plotWidth);
  void narrowAfterPlot();
  std::optional<std::pair<QRect, QRect>> m_beforePlot; // before and after widening
  SeriesStore m_plotData;
  bool m_plotCollecting = false;
  QSplitter *m_terminalSplit;
  PlotPane *m_plotPane;
};

} // namespace qrl
