/*
 * Gathers input until a CR ends the link command, then checks its form, the serial number and the
 * credentials in that order. The collected line is kept after the verdict, so one gate judges a
 * single command.
 */
#include "relaygate.h"

#include <QRegularExpression>

namespace {
constexpr int kMaxLinkCommandBytes = 2048;
}

RelayGate::Verdict RelayGate::take(const QByteArray &bytes, QByteArray &rest) {
  const qsizetype cr = bytes.indexOf('\r');
  if (cr < 0) {
    line_.append(bytes);
    // Exactly 2048 bytes without a CR still wait; one more is refused.
    if (line_.size() > kMaxLinkCommandBytes) {
      shown_ = QStringLiteral("(%1 bytes without CR)").arg(line_.size());
      refusal_ = QStringLiteral("link command too long");
      return Verdict::Refused;
    }
    return Verdict::NeedMore;
  }
  line_.append(bytes.left(cr));
  rest = bytes.mid(cr + 1);
  // A line feed some clients add after the CR is not the logger's business.
  if (rest.startsWith('\n'))
    rest.remove(0, 1);

  // Values go out unescaped, so the user name may hold anything up to the "&PSW=" part.
  static const QRegularExpression kLink(
      QStringLiteral(
          R"re(^MODULE=([^&]*)&INT=([^&]*)&SN=([^&]*)&CMD=([^&]*)&USR="(.*)"&PSW="(.*)"$)re"),
      QRegularExpression::DotMatchesEverythingOption);
  // Latin-1 turns each byte into one character, so no byte value is lost before the comparison.
  const QString line = QString::fromLatin1(line_.trimmed());
  const QRegularExpressionMatch m = kLink.match(line);
  if (!m.hasMatch()) {
    const qsizetype psw = line.indexOf(QStringLiteral("PSW="));
    shown_ = psw < 0 ? line : line.left(psw) + QStringLiteral("PSW=***");
    refusal_ = QStringLiteral("malformed link command");
    return Verdict::Refused;
  }
  // Group 6 starts just after the opening quote of the password, so the cut keeps that quote and
  // the mask adds the closing one.
  shown_ = line.left(m.capturedStart(6)) + QStringLiteral("***\"");
  if (m.captured(3) != options_.sn) {
    refusal_ = QStringLiteral("logger %1 not connected").arg(m.captured(3));
    return Verdict::Refused;
  }
  if (m.captured(5) != options_.user || m.captured(6) != options_.password) {
    refusal_ = QStringLiteral("wrong user or password");
    return Verdict::Refused;
  }
  return Verdict::Linked;
}
