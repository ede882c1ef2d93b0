#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <chrono>
#include <optional>

namespace qrl {

// One line of a console script.
struct ScriptStep {
  enum class Kind { Send, Expect, Wait, RequireVersion, RequireMode };
  Kind kind = Kind::Send;
  int line = 0;
  QByteArray text;                       // send, expect: escapes decoded
  QString shown;                         // expect: the text as written, for messages
  std::chrono::milliseconds duration{0}; // expect: how long; wait: how long
  double version = 0;                    // require-version
  bool running = true;                   // require-mode: running, else the menu
};

// A console dialogue the operator wrote, the same for every logger of a run.
struct ConsoleScript {
  QList<ScriptStep> steps;
  // The index of the last expect step, -1 when there is none: its line is the reply.
  int finalExpect = -1;
};

inline constexpr std::chrono::milliseconds kDefaultExpectWait{10000};
// Longer texts would not fit the port's output buffer or would never be told apart
// from what scrolled past.
inline constexpr qsizetype kMaxScriptTextBytes = 4096;

// Reads a script: one step a line, "#" comments and blank lines skipped. On a fault
// returns nothing and sets `error` to "line N: what is wrong".
std::optional<ConsoleScript> parseConsoleScript(const QByteArray &text, QString &error);

// The same from a file; `error` names the file.
std::optional<ConsoleScript> loadConsoleScript(const QString &path, QString &error);

} // namespace qrl
