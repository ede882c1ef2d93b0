/*
 * Asks a relay server to join this socket to a logger. The configured values become one command
 * line, which is put out before the trigger for the relay's answer is added. RelayReply works
 * beside this and keeps the tail of the incoming text, from which a refusal can be named.
 */
#include "logger/relaylink.h"

#include "comms/port.h"
#include "config/configuration.h"
#include "platform/apptitle.h"

#include <cctype>
#include <limits>

namespace qrl {
namespace {
bool isDigit(char c) { return c >= '0' && c <= '9'; }
} // namespace

int leadingInteger(const QByteArray &text) {
  int i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    negative = text[i++] == '-';
  // The saturated value is one above the largest int, so negating it gives exactly the smallest
  // int. Times ten it still fits in 64 bits, so further digits cannot overflow.
  qint64 value = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    value = value * 10 + (text[i] - '0');
    // Saturate instead of overflowing on an absurdly long number.
    if (value > std::numeric_limits<int>::max())
      value = qint64(std::numeric_limits<int>::max()) + 1;
  }
  value = negative ? -value : value;
  if (value > std::numeric_limits<int>::max())
    return std::numeric_limits<int>::max();
  if (value < std::numeric_limits<int>::min())
    return std::numeric_limits<int>::min();
  return int(value);
}

QByteArray buildLinkCommand(const QByteArray &snValue, const QByteArray &user,
                            const QByteArray &password) {
  const int colon = snValue.indexOf(':');
  const QByteArray serial = colon < 0 ? snValue : snValue.left(colon);
  // "1234:5" gives command 5 and "1234" the default 2, but "1234:" has no number after the colon
  // and gives 0.
  const int command = colon < 0 ? 2 : leadingInteger(snValue.mid(colon + 1));
  // Only the final CR may end the command: a line break inside a value would
  // cut it short and hand the rest to the logger.
  return "MODULE=" + QByteArray(kLoggerModelName) + "&INT=3600&SN=" + singleLine(serial) +
         "&CMD=" + QByteArray::number(command) + "&USR=\"" + singleLine(user) + "\"&PSW=\"" +
         singleLine(password) + "\"\r";
}

quint16 startRelayLink(TApdWinsockPort &port, const QByteArray &snValue, const QByteArray &user,
                       const QByteArray &password) {
  // If this throws, no trigger has been added yet, so none is left behind to remove.
  if (!snValue.isEmpty())
    port.PutString(buildLinkCommand(snValue, user, password));
  return port.AddDataTrigger("LINK_ESTABLISHED", true);
}

void RelayReply::listen() {
  m_text.clear();
  m_listening = true;
}

void RelayReply::receive(QByteArrayView bytes) {
  static constexpr qsizetype kKeptBytes = 200;
  if (m_listening)
    m_text = (m_text + bytes.toByteArray()).right(kKeptBytes);
}

QString RelayReply::lastLine() const {
  // The first trim drops the final line end, which would otherwise make the last piece empty.
  // Splitting an empty text still gives one piece, so last() is valid.
  return QString::fromLatin1(m_text.trimmed().split('\n').last().trimmed());
}

} // namespace qrl
