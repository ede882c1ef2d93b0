#include "fleet/fleetrunner.h"

#include "fleet/fleetjob.h"

#include <QTimer>

namespace qrl {
namespace {

// Links started before the event loop gets its turn: with thousands to start,
// the first ones link and log in meanwhile, and running links keep their pace.
constexpr int kStartsPerPass = 64;

} // namespace

FleetRunner::FleetRunner(const QStringList &sessionFiles, const FleetTask &task, int parallel,
                         QObject *parent)
    : QObject(parent), m_task(task), m_parallel(std::max(1, parallel)) {
  for (const QString &file : sessionFiles) {
    FleetResult row;
    row.sessionFile = file;
    m_results.append(row);
    m_jobs.append(nullptr);
  }
  m_startMore.setSingleShot(true);
  connect(&m_startMore, &QTimer::timeout, this, &FleetRunner::startNext);
}

FleetRunner::~FleetRunner() {
  // Their deadlines and pumps are on the shared clock, which goes first otherwise.
  qDeleteAll(findChildren<FleetJob *>(Qt::FindDirectChildrenOnly));
}

void FleetRunner::start() {
  startNext();
  if (m_running == 0 && !moreToStart() && !m_reported) {
    m_reported = true;
    QTimer::singleShot(0, this, &FleetRunner::allFinished);
  }
}

void FleetRunner::startNext() {
  for (int started = 0; !m_interrupted && m_running < m_parallel && moreToStart(); ++started) {
    if (started == kStartsPerPass) {
      m_startMore.start(0);
      return;
    }
    const int index = m_waiting.isEmpty() ? m_next++ : m_waiting.dequeue();
    auto *job = new FleetJob(m_results[index].sessionFile, m_task, m_shared, this);
    m_jobs[index] = job;
    ++m_running;
    connect(job, &FleetJob::phaseChanged, this, [this, index] { emit jobPhaseChanged(index); });
    connect(job, &FleetJob::finished, this, [this, index] { jobDone(index); });
    emit jobStarted(index);
    job->start();
  }
}

void FleetRunner::jobDone(int index) {
  FleetJob *job = m_jobs[index];
  m_jobs[index] = nullptr;
  job->deleteLater();
  --m_running;
  if (job->outOfDescriptors() && waitForDescriptors(index))
    return;
  m_results[index] = job->result();
  ++m_finished;
  emit jobFinished(index);
  startNext();
  if (m_running == 0 && (m_interrupted || !moreToStart()) && !m_reported) {
    m_reported = true;
    emit allFinished();
  }
}

// Only a link's end frees a descriptor: with none running, nothing would, and
// the logger's failure stands.
bool FleetRunner::waitForDescriptors(int index) {
  if (m_interrupted || m_running == 0)
    return false;
  m_parallel = m_running;
  m_waiting.enqueue(index);
  return true;
}

void FleetRunner::interrupt() {
  if (m_interrupted)
    return;
  m_interrupted = true;
  // Loggers never started, or waiting to start again, are reported as such.
  QList<int> unstarted = m_waiting;
  for (int i = m_next; i < count(); ++i)
    unstarted << i;
  for (int i : unstarted) {
    m_results[i].outcome = FleetOutcome::Interrupted;
    m_results[i].message = QStringLiteral("interrupted before it started");
  }
  for (FleetJob *job : runningJobs())
    job->interrupt();
  if (m_running == 0 && !m_reported) {
    m_reported = true;
    QTimer::singleShot(0, this, &FleetRunner::allFinished);
  }
}

QList<FleetJob *> FleetRunner::runningJobs() const {
  QList<FleetJob *> jobs;
  for (FleetJob *job : m_jobs)
    if (job)
      jobs.append(job);
  return jobs;
}

int FleetRunner::failedCount() const {
  return int(std::count_if(m_results.begin(), m_results.end(), [](const FleetResult &r) {
    return r.outcome != FleetOutcome::Ok && r.outcome != FleetOutcome::Pending;
  }));
}

bool FleetRunner::allSucceeded() const {
  return std::all_of(m_results.begin(), m_results.end(),
                     [](const FleetResult &r) { return r.outcome == FleetOutcome::Ok; });
}

} // namespace qrl
