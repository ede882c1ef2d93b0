#include "console/consolescript.h"

#include "console/sendbytes.h"

#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <cmath>

namespace qrl {
namespace {

// Nobody waits a day on one reply; a larger number is a typing fault.
constexpr double kMaxSeconds = 24 * 3600;
constexpr qint64 kMaxScriptFileBytes = 1024 * 1024;

// A step's fault, carried to the one place that adds the line number.
struct ScriptFault {
  QString text;
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }

QByteArray trimmedBlanks(QByteArray text) {
  qsizetype from = 0, to = text.size();
  while (from < to && isBlank(text[from]))
    ++from;
  while (to > from && isBlank(text[to - 1]))
    --to;
  return text.mid(from, to - from);
}

int hexDigitOf(char c) { return hexDigit(char16_t(quint8(c))); }

// C-style escapes: \r, \n, \t, \\, \" and \xHH with exactly two hex digits.
QByteArray unescaped(const QByteArray &raw) {
  QByteArray out;
  for (qsizetype i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out += raw[i];
      continue;
    }
    const char kind = i + 1 < raw.size() ? raw[i + 1] : '\0';
    const auto bad = [&](qsizetype length) {
      return ScriptFault{QStringLiteral("bad escape \"%1\": use \\r, \\n, \\t, \\\\, \\\" or \\xHH")
                             .arg(QString::fromLatin1(raw.mid(i, length)))};
    };
    switch (kind) {
    case 'r':
      out += '\r';
      break;
    case 'n':
      out += '\n';
      break;
    case 't':
      out += '\t';
      break;
    case '\\':
    case '"':
      out += kind;
      break;
    case 'x': {
      const int high = i + 2 < raw.size() ? hexDigitOf(raw[i + 2]) : -1;
      const int low = i + 3 < raw.size() ? hexDigitOf(raw[i + 3]) : -1;
      if (high < 0 || low < 0)
        throw bad(std::min<qsizetype>(4, raw.size() - i));
      out += char(high * 16 + low);
      i += 2;
      break;
    }
    default:
      throw bad(kind ? 2 : 1);
    }
    ++i;
  }
  return out;
}

std::chrono::milliseconds secondsValue(const QByteArray &word, bool zeroAllowed,
                                       const QString &what) {
  bool ok = false;
  const double seconds = word.toDouble(&ok);
  if (!ok || !std::isfinite(seconds) || seconds < 0 || (!zeroAllowed && seconds == 0) ||
      seconds > kMaxSeconds)
    throw ScriptFault{QStringLiteral("%1 needs a number of seconds%2, not \"%3\"")
                          .arg(what, zeroAllowed ? QString() : QStringLiteral(" above 0"),
                               QString::fromLatin1(word))};
  return std::chrono::milliseconds(std::llround(seconds * 1000));
}

// A step's text, quoted ("...", blanks kept) or bare (to the end of the line), and
// what follows a quoted text.
struct TextArgument {
  QByteArray raw;  // as written, escapes not yet decoded
  QByteArray rest; // after the closing quote
  bool quoted = false;
};

TextArgument textArgument(const QByteArray &argument) {
  TextArgument result;
  if (!argument.startsWith('"')) {
    result.raw = argument;
    return result;
  }
  result.quoted = true;
  for (qsizetype i = 1; i < argument.size(); ++i) {
    if (argument[i] == '\\') {
      ++i;
    } else if (argument[i] == '"') {
      result.raw = argument.mid(1, i - 1);
      result.rest = trimmedBlanks(argument.mid(i + 1));
      return result;
    }
  }
  throw ScriptFault{QStringLiteral("the quoted text has no closing quote")};
}

QByteArray checkedText(const QByteArray &raw, const QString &step) {
  const QByteArray text = unescaped(raw);
  if (text.isEmpty())
    throw ScriptFault{QStringLiteral("%1 needs a text").arg(step)};
  if (text.size() > kMaxScriptTextBytes)
    throw ScriptFault{
        QStringLiteral("%1 text longer than %2 bytes").arg(step).arg(kMaxScriptTextBytes)};
  return text;
}

void parseSend(ScriptStep &step, const QByteArray &argument) {
  const TextArgument text = textArgument(argument);
  if (!text.rest.isEmpty())
    throw ScriptFault{QStringLiteral("send takes one text; quote it to keep blanks")};
  step.text = checkedText(text.raw, QStringLiteral("send"));
}

// A bare text's last word is the wait when it is a number and not the only word:
// quote a text that ends in a number.
void parseExpect(ScriptStep &step, const QByteArray &argument) {
  TextArgument text = textArgument(argument);
  QByteArray seconds = text.rest;
  if (!text.quoted) {
    const qsizetype blank = std::max(text.raw.lastIndexOf(' '), text.raw.lastIndexOf('\t'));
    // Only a plain decimal: "nan", "inf" or "1e3" a logger prints are text.
    static const QRegularExpression kDecimal(QStringLiteral(R"(^[+-]?(\d+\.?\d*|\.\d+)$)"));
    if (blank > 0 && kDecimal.match(QString::fromLatin1(text.raw.mid(blank + 1))).hasMatch()) {
      seconds = text.raw.mid(blank + 1);
      text.raw = trimmedBlanks(text.raw.left(blank));
    }
  }
  step.text = checkedText(text.raw, QStringLiteral("expect"));
  step.shown = QString::fromLatin1(text.raw);
  step.duration = seconds.isEmpty() ? kDefaultExpectWait
                                    : secondsValue(seconds, false, QStringLiteral("expect"));
}

void parseRequireVersion(ScriptStep &step, const QByteArray &argument) {
  static const QRegularExpression kVersion(QStringLiteral(R"(^\d{1,6}(\.\d{1,6})?$)"));
  if (!kVersion.match(QString::fromLatin1(argument)).hasMatch())
    throw ScriptFault{QStringLiteral("require-version needs a version such as 1.8, not \"%1\"")
                          .arg(QString::fromLatin1(argument))};
  step.version = argument.toDouble();
}

void parseRequireMode(ScriptStep &step, const QByteArray &argument) {
  if (argument != "running" && argument != "menu")
    throw ScriptFault{QStringLiteral("require-mode takes running or menu, not \"%1\"")
                          .arg(QString::fromLatin1(argument))};
  step.running = argument == "running";
}

ScriptStep parseLine(const QByteArray &line) {
  qsizetype end = 0;
  while (end < line.size() && !isBlank(line[end]))
    ++end;
  const QByteArray keyword = line.left(end);
  const QByteArray argument = trimmedBlanks(line.mid(end));
  ScriptStep step;
  if (keyword == "send") {
    step.kind = ScriptStep::Kind::Send;
    parseSend(step, argument);
  } else if (keyword == "expect") {
    step.kind = ScriptStep::Kind::Expect;
    parseExpect(step, argument);
  } else if (keyword == "wait") {
    step.kind = ScriptStep::Kind::Wait;
    step.duration = secondsValue(argument, true, QStringLiteral("wait"));
  } else if (keyword == "require-version") {
    step.kind = ScriptStep::Kind::RequireVersion;
    parseRequireVersion(step, argument);
  } else if (keyword == "require-mode") {
    step.kind = ScriptStep::Kind::RequireMode;
    parseRequireMode(step, argument);
  } else {
    throw ScriptFault{
        QStringLiteral("unknown step \"%1\": send, expect, wait, require-version or require-mode")
            .arg(QString::fromLatin1(keyword))};
  }
  return step;
}

} // namespace

std::optional<ConsoleScript> parseConsoleScript(const QByteArray &text, QString &error) {
  ConsoleScript script;
  const QList<QByteArray> lines = text.split('\n');
  for (qsizetype i = 0; i < lines.size(); ++i) {
    QByteArray line = lines[i];
    if (line.endsWith('\r'))
      line.chop(1);
    const QByteArray content = trimmedBlanks(line);
    if (content.isEmpty() || content.startsWith('#'))
      continue;
    try {
      ScriptStep step = parseLine(content);
      step.line = int(i + 1);
      if (step.kind == ScriptStep::Kind::Expect)
        script.finalExpect = int(script.steps.size());
      script.steps.append(step);
    } catch (const ScriptFault &fault) {
      error = QStringLiteral("line %1: %2").arg(i + 1).arg(fault.text);
      return std::nullopt;
    }
  }
  if (script.steps.isEmpty()) {
    error = QStringLiteral("the script has no steps");
    return std::nullopt;
  }
  return script;
}

std::optional<ConsoleScript> loadConsoleScript(const QString &path, QString &error) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) {
    error = QStringLiteral("cannot read the script %1: %2").arg(path, file.errorString());
    return std::nullopt;
  }
  // A pipe or a device tells no size, and /dev/zero never ends: the cap is on
  // what comes.
  const QByteArray text = file.read(kMaxScriptFileBytes + 1);
  if (text.size() > kMaxScriptFileBytes) {
    error =
        QStringLiteral("the script %1 is larger than %2 bytes").arg(path).arg(kMaxScriptFileBytes);
    return std::nullopt;
  }
  std::optional<ConsoleScript> script = parseConsoleScript(text, error);
  if (!script)
    error = QStringLiteral("%1: %2").arg(path, error);
  return script;
}

} // namespace qrl
