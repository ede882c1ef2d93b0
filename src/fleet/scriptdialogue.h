#pragma once

#include "fleet/fleetscript.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <functional>

namespace qrl {

// What the require steps check: the logger as its banner and later texts showed it.
struct LoggerFacts {
  bool versionRead = false;
  double version = 0;
  bool running = true;
};

// Runs one exec script against one logger: bytes in, bytes out through `send`
// (which may throw UserError), one finished() at the end. An expect matches text
// that came after the script started and after the previous match.
class ScriptDialogue : public QObject {
  Q_OBJECT
public:
  enum class Result { Done, Failed, Refused };
  Q_ENUM(Result)

  using Sender = std::function<void(const QByteArray &)>;
  using Facts = std::function<LoggerFacts()>;

  ScriptDialogue(const FleetScript &script, Sender send, Facts facts, QObject *parent = nullptr);

  void start();
  void receive(QByteArrayView bytes);
  // Ends the dialogue without a result: the link went or the run was interrupted.
  void stop();

  bool active() const { return m_active; }
  // The script line being run, 0 when none.
  int line() const;
  // The line the final expect matched, without its line end; it is completed by
  // what follows the match until a line end arrives.
  QString reply() const;

signals:
  void finished(qrl::ScriptDialogue::Result result, const QString &message);

private:
  void next();
  bool runStep(const ScriptStep &step);
  bool matchExpect();
  void takeReplyLine(qsizetype matchStart, qsizetype matchEnd);
  void keepLineHead(qsizetype consumed);
  void extendReply(QByteArrayView bytes);
  void timeUp();
  void end(Result result, const QString &message);

  FleetScript m_script;
  Sender m_send;
  Facts m_facts;
  qsizetype m_step = 0;
  bool m_active = false;
  bool m_waitingForStep = false;
  // Received since the last match (bounded: older text can no longer be expected).
  QByteArray m_pending;
  qsizetype m_searched = 0;
  // The part of the current line that matches before took out of m_pending.
  QByteArray m_lineHead;
  QByteArray m_reply;
  bool m_replyOpen = false;
  QTimer m_timer;
};

} // namespace qrl
