#pragma once

#include "fleet/fleetresult.h"
#include "console/scriptdialogue.h"
#include "fleet/transcript.h"
#include "maintenance/maintenanceexchange.h"
#include "maintenance/wholefile.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

namespace qrl {

class HeadlessLink;

// What the links of one run share: one clock for their deadlines and pumps, and
// one copy of the firmware.
struct FleetShared {
  PacingClock clock;
  WholeFileCache files;
};

// One logger of a fleet run: links it as the window would, reads its banner,
// applies the window's checks for the maintenance command and runs the
// exchange (or runs the operator's script), then says goodbye (SUB) and closes.
// The outcome is one report row.
class FleetJob : public QObject, private PacingClock::Member {
  Q_OBJECT
public:
  enum class Phase { Linking, ReadingBanner, Requesting, Sending, FinalReply, Script, Done };
  Q_ENUM(Phase)

  FleetJob(const QString &sessionFile, const FleetTask &task, FleetShared &shared,
           QObject *parent = nullptr);
  ~FleetJob() override;

  void start();
  // Ctrl+C: end the exchange and the link cleanly; the row reads interrupted.
  void interrupt();

  Phase phase() const { return m_phase; }
  const FleetResult &result() const { return m_result; }
  // It ended because the process could open no more files (a session file, a
  // socket, the firmware, a transcript): no fault of the logger's.
  bool outOfDescriptors() const { return m_outOfDescriptors; }
  qint64 bytesSent() const;
  qint64 fileBytes() const { return m_fileBytes; }
  double bytesPerSecond() const;

  static QString phaseName(Phase phase);

signals:
  void phaseChanged();
  void finished();

private:
  void linkUp();
  void checkBanner();
  void bannerTimeout();
  void deadlinePassed();
  void clockDue() override { deadlinePassed(); }
  void failOrWait(const QString &message);
  bool openTranscript();
  void decide();
  void decideConfig();
  void startExchange(MaintenanceKind kind, const QString &path, const QByteArray &remoteName);
  void exchangePhase(MaintenanceExchange::Phase phase);
  void exchangeFinished(MaintenanceExchange::Result result, const QString &message);
  void linkLost(const QString &reason);
  void received(const QByteArray &bytes);
  void startScript();
  void scriptFinished(ScriptDialogue::Result result, const QString &message);
  void closeTranscript();
  void finish(FleetOutcome outcome, const QString &message);
  void setPhase(Phase phase);
  bool bannerComplete() const;
  void takeLoggerState();
  bool loggerReached() const;

  FleetTask m_task;
  FleetResult m_result;
  HeadlessLink *m_link = nullptr;
  MaintenanceExchange *m_exchange = nullptr;
  ScriptDialogue *m_dialogue = nullptr;
  Transcript m_transcript;
  bool m_recording = false;
  Phase m_phase = Phase::Linking;
  QTimer m_bannerTimer;
  QTimer m_settleTimer;
  QPointer<PacingClock> m_pacing;
  WholeFileCache &m_files;
  QElapsedTimer m_clock;
  QElapsedTimer m_sendClock;
  qint64 m_fileBytes = 0;
  bool m_decided = false;
  bool m_done = false;
  bool m_outOfDescriptors = false;
};

} // namespace qrl
