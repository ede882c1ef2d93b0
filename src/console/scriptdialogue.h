#pragma once

#include "comms/bytesink.h"
#include "console/consolescript.h"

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

// Runs one console script against one logger, for qrl-fleet and for a session
// window alike: bytes in, bytes out through `send` (which may throw UserError),
// one finished() at the end. An expect matches text that came after the script
// started and after the previous match.
class ScriptDialogue : public QObject, public ByteSink {
  Q_OBJECT
public:
  enum class Result { Done, Failed, Refused, Interrupted };
  Q_ENUM(Result)

  using Sender = std::function<void(const QByteArray &)>;
  using Facts = std::function<LoggerFacts()>;

  ScriptDialogue(const ConsoleScript &script, Sender send, Facts facts, QObject *parent = nullptr);

  void start();
  void receive(QByteArrayView bytes) override;
  // Ends the dialogue without a result.
  void stop();
  // Ends it as Interrupted (the user's Abort, Ctrl+C), naming the line it was at.
  void interrupt();
  // Ends it as Failed: the link went, for `reason`, while the script ran.
  void linkLost(const QString &reason);

  bool active() const { return m_active; }
  // The script line being run, 0 when none.
  int line() const;
  // The step being run, from 0, and how many there are.
  qsizetype step() const { return m_step; }
  qsizetype stepCount() const { return m_script.steps.size(); }
  // The line the final expect matched, without its line end; it is completed by
  // what follows the match until a line end arrives.
  QString reply() const;

signals:
  // A step begins: the one at step(), on script line line().
  void stepStarted();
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

  ConsoleScript m_script;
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
