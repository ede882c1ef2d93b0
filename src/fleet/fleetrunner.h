#pragma once

#include "fleet/fleetjob.h"
#include "fleet/fleetresult.h"

#include <QList>
#include <QObject>
#include <QQueue>
#include <QStringList>
#include <QTimer>

namespace qrl {

// Runs one task on many loggers, at most `parallel` links at once, in the
// order given. One logger's failure never stops the others. A logger that met
// the process's limit on open files waits for another link to end and is
// tried again; from then on no more links run at once than did then.
class FleetRunner : public QObject {
  Q_OBJECT
public:
  FleetRunner(const QStringList &sessionFiles, const FleetTask &task, int parallel,
              QObject *parent = nullptr);
  ~FleetRunner() override;

  void start();
  // Ends every running link cleanly and starts no more; allFinished() follows.
  void interrupt();
  bool interrupted() const { return m_interrupted; }

  int count() const { return int(m_results.size()); }
  // The job of a running logger, else null.
  FleetJob *job(int index) const { return m_jobs.value(index); }
  QList<FleetJob *> runningJobs() const;
  const QList<FleetResult> &results() const { return m_results; }
  int finishedCount() const { return m_finished; }
  int failedCount() const;
  bool allSucceeded() const;

signals:
  void jobStarted(int index);
  void jobPhaseChanged(int index);
  void jobFinished(int index);
  void allFinished();

private:
  void startNext();
  void jobDone(int index);
  bool waitForDescriptors(int index);
  bool moreToStart() const { return !m_waiting.isEmpty() || m_next < count(); }

  FleetTask m_task;
  int m_parallel;
  QList<FleetResult> m_results;
  QList<FleetJob *> m_jobs;
  FleetShared m_shared;
  // Loggers to try again, before those not yet started.
  QQueue<int> m_waiting;
  QTimer m_startMore;
  int m_next = 0;
  int m_running = 0;
  int m_finished = 0;
  bool m_interrupted = false;
  bool m_reported = false;
};

} // namespace qrl
