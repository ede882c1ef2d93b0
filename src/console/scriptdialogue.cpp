#include "console/scriptdialogue.h"

#include "platform/errors.h"
#include "platform/ticks.h"

namespace qrl {
namespace {

// Text older than this behind the last match can no longer be expected: a logger
// that talks without end must not fill the memory.
constexpr qsizetype kPendingBytes = 64 * 1024;
constexpr qsizetype kReplyBytes = 1024;
// After the last step, how long the final expect's line may take to end.
constexpr std::chrono::milliseconds kReplySettle{1000};

bool isLineEnd(char c) { return c == '\r' || c == '\n'; }

// The reply column holds text, one row a line: control bytes go.
QString replyText(const QByteArray &line) {
  QString text;
  for (const char c : line)
    if (quint8(c) >= 0x20 && c != 0x7F)
      text += QChar(quint8(c));
    else if (c == '\t')
      text += QLatin1Char(' ');
  return text.trimmed();
}

} // namespace

ScriptDialogue::ScriptDialogue(const ConsoleScript &script, Sender send, Facts facts,
                               QObject *parent)
    : QObject(parent), m_script(script), m_send(std::move(send)), m_facts(std::move(facts)) {
  m_timer.setSingleShot(true);
  // A coarse timer may end a wait early; the script said how long.
  m_timer.setTimerType(Qt::PreciseTimer);
  connect(&m_timer, &QTimer::timeout, this, &ScriptDialogue::timeUp);
}

void ScriptDialogue::start() {
  m_active = true;
  m_step = 0;
  next();
}

int ScriptDialogue::line() const {
  return m_active && m_step < m_script.steps.size() ? m_script.steps[m_step].line : 0;
}

QString ScriptDialogue::reply() const { return replyText(m_reply); }

void ScriptDialogue::stop() {
  m_active = false;
  m_timer.stop();
}

// Past the last step only the final reply's line end was awaited: the script
// itself is done.
void ScriptDialogue::interrupt() {
  if (m_step >= m_script.steps.size()) {
    end(Result::Done, QStringLiteral("script done"));
    return;
  }
  end(Result::Interrupted,
      QStringLiteral("interrupted while running the script (line %1)").arg(line()));
}

void ScriptDialogue::linkLost(const QString &reason) {
  if (m_step >= m_script.steps.size()) {
    end(Result::Done, QStringLiteral("script done"));
    return;
  }
  end(Result::Failed, QStringLiteral("link lost (line %1): %2").arg(line()).arg(reason));
}

void ScriptDialogue::next() {
  while (m_active && m_step < m_script.steps.size()) {
    emit stepStarted();
    if (!runStep(m_script.steps[m_step]))
      return; // waiting, or ended
    ++m_step;
  }
  if (!m_active)
    return;
  if (m_replyOpen)
    m_timer.start(scaled(kReplySettle));
  else
    end(Result::Done, QStringLiteral("script done"));
}

// Runs a step; false while it waits or when it ended the dialogue.
bool ScriptDialogue::runStep(const ScriptStep &step) {
  const QString at = QStringLiteral(" (line %1)").arg(step.line);
  switch (step.kind) {
  case ScriptStep::Kind::Send:
    try {
      m_send(step.text);
    } catch (const UserError &error) {
      end(Result::Failed, QStringLiteral("cannot send: %1").arg(error.message()) + at);
      return false;
    }
    return true;
  case ScriptStep::Kind::Expect:
    if (matchExpect())
      return true;
    m_timer.start(step.duration);
    return false;
  case ScriptStep::Kind::Wait:
    m_timer.start(step.duration);
    return false;
  case ScriptStep::Kind::RequireVersion: {
    const LoggerFacts facts = m_facts();
    if (!facts.versionRead) {
      end(Result::Refused,
          QStringLiteral("no version read: the script requires %1").arg(step.version) + at);
      return false;
    }
    if (facts.version < step.version) {
      end(Result::Refused, QStringLiteral("version %1 is below the %2 the script requires")
                                   .arg(facts.version)
                                   .arg(step.version) +
                               at);
      return false;
    }
    return true;
  }
  case ScriptStep::Kind::RequireMode: {
    const auto mode = [](bool running) {
      return running ? QStringLiteral("running") : QStringLiteral("menu");
    };
    if (m_facts().running != step.running) {
      end(Result::Refused, QStringLiteral("the logger is in %1 mode; the script requires %2")
                                   .arg(mode(!step.running), mode(step.running)) +
                               at);
      return false;
    }
    return true;
  }
  }
  return true;
}

void ScriptDialogue::receive(QByteArrayView bytes) {
  if (!m_active || bytes.isEmpty())
    return;
  if (m_replyOpen)
    extendReply(bytes);
  m_pending.append(bytes);
  if (m_pending.size() > kPendingBytes) {
    const qsizetype drop = m_pending.size() - kPendingBytes / 2;
    m_pending.remove(0, drop);
    m_searched = std::max<qsizetype>(0, m_searched - drop);
    m_lineHead.clear();
  }
  if (m_step >= m_script.steps.size()) {
    if (!m_replyOpen) {
      m_timer.stop();
      end(Result::Done, QStringLiteral("script done"));
    }
    return;
  }
  if (m_script.steps[m_step].kind == ScriptStep::Kind::Expect && matchExpect()) {
    m_timer.stop();
    ++m_step;
    next();
  }
}

bool ScriptDialogue::matchExpect() {
  const QByteArray &text = m_script.steps[m_step].text;
  // Only the tail that could still complete a match is searched again.
  const qsizetype from = std::max<qsizetype>(0, m_searched - text.size() + 1);
  const qsizetype at = m_pending.indexOf(text, from);
  if (at < 0) {
    m_searched = m_pending.size();
    return false;
  }
  const qsizetype end = at + text.size();
  if (m_step == m_script.finalExpect)
    takeReplyLine(at, end);
  keepLineHead(end);
  m_pending.remove(0, end);
  m_searched = 0;
  return true;
}

// The line the match ends in: from the line break before it (one inside the match
// counts) to the next line break, which may not have come yet.
void ScriptDialogue::takeReplyLine(qsizetype matchStart, qsizetype matchEnd) {
  qsizetype core = matchEnd;
  while (core > matchStart && isLineEnd(m_pending[core - 1]))
    --core;
  qsizetype begin = core;
  while (begin > 0 && !isLineEnd(m_pending[begin - 1]))
    --begin;
  qsizetype stop = core;
  while (stop < m_pending.size() && !isLineEnd(m_pending[stop]))
    ++stop;
  m_reply = (begin == 0 ? m_lineHead : QByteArray()) + m_pending.mid(begin, stop - begin);
  m_reply.truncate(kReplyBytes);
  m_replyOpen = stop == m_pending.size() && m_reply.size() < kReplyBytes;
}

// An earlier match may have taken the start of the line the final one ends in.
void ScriptDialogue::keepLineHead(qsizetype consumed) {
  qsizetype begin = consumed;
  while (begin > 0 && !isLineEnd(m_pending[begin - 1]))
    --begin;
  const QByteArray head = m_pending.mid(begin, consumed - begin);
  m_lineHead = begin == 0 ? m_lineHead + head : head;
  m_lineHead = m_lineHead.right(kReplyBytes);
}

void ScriptDialogue::extendReply(QByteArrayView bytes) {
  qsizetype stop = 0;
  while (stop < bytes.size() && !isLineEnd(bytes[stop]))
    ++stop;
  m_reply.append(bytes.first(std::min(stop, kReplyBytes - m_reply.size())));
  m_replyOpen = stop == bytes.size() && m_reply.size() < kReplyBytes;
}

void ScriptDialogue::timeUp() {
  if (!m_active)
    return;
  if (m_step >= m_script.steps.size()) {
    m_replyOpen = false; // the line never ended: the reply is what came of it
    end(Result::Done, QStringLiteral("script done"));
    return;
  }
  const ScriptStep &step = m_script.steps[m_step];
  if (step.kind == ScriptStep::Kind::Expect) {
    end(Result::Failed, QStringLiteral("expected \"%1\" within %2 s (line %3)")
                            .arg(step.shown, secondsText(step.duration, 6))
                            .arg(step.line));
    return;
  }
  ++m_step;
  next();
}

void ScriptDialogue::end(Result result, const QString &message) {
  if (!m_active)
    return;
  m_active = false;
  m_timer.stop();
  emit finished(result, message);
}

} // namespace qrl
