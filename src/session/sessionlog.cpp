#include "session/sessionlog.h"

#include "terminal/cp437.h"

#include <array>
#include <utility>

namespace qrl {
namespace {

// What each byte becomes in the log.
const std::array<QByteArray, 256> &byteTexts() {
  static const std::array<QByteArray, 256> table = [] {
    std::array<QByteArray, 256> t;
    for (int b = 0; b < 256; ++b) {
      if (b < 0x20 || b == 0x7F)
        t[b] = QByteArrayLiteral("<") + QByteArray::number(b, 16).toUpper().rightJustified(2, '0') +
               QByteArrayLiteral(">");
      else
        t[b] = QString(QChar(cp437ToUnicode(static_cast<quint8>(b)))).toUtf8();
    }
    return t;
  }();
  return table;
}

} // namespace

SessionLog::~SessionLog() { stop(); }

void SessionLog::setFileName(const QString &fileName) {
  if (fileName == m_fileName)
    return;
  if (!m_on) {
    m_fileName = fileName;
    return;
  }
  flush();
  m_file.close();
  m_fileName = fileName;
  // What the old file would not take goes to the new one.
  if (openFile())
    flush();
  else
    m_on = false;
}

void SessionLog::start() {
  if (m_on)
    return;
  m_failing = false;
  m_on = openFile();
}

bool SessionLog::openFile() {
  m_file.setFileName(m_fileName);
  // Unbuffered: the log keeps its own buffer, so a failed write loses nothing.
  // The owner's alone, as a shell history: typed lines hold passwords. A file
  // that exists keeps its mode.
  if (m_file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered,
                  QFileDevice::ReadOwner | QFileDevice::WriteOwner))
    return true;
  report(QStringLiteral("Cannot open log file %1: %2").arg(m_fileName, m_file.errorString()));
  return false;
}

void SessionLog::stop() {
  if (!m_on)
    return;
  for (Direction *d : {&m_received, &m_sent})
    if (d->open)
      endLine(*d);
  flush();
  m_file.close();
  m_on = false;
  m_unwritten.clear();
}

void SessionLog::received(QByteArrayView bytes, const QDateTime &now) {
  if (m_on)
    take(m_received, bytes, now);
}

void SessionLog::sent(QByteArrayView bytes, const QDateTime &now) {
  if (!m_on)
    return;
  take(m_sent, bytes, now);
}

void SessionLog::take(Direction &d, QByteArrayView bytes, const QDateTime &now) {
  const auto &texts = byteTexts();
  // A received stream that never ends a line still reaches the file; a typed
  // line ends where the user ended it.
  if (&d == &m_received && d.open && d.started.msecsTo(now) >= kLinePause.count())
    endLine(d);
  auto open = [&d, &now] {
    if (!d.open) {
      d.open = true;
      d.started = now;
      d.text.clear();
    }
  };
  d.lines.split(
      bytes,
      [&](QByteArrayView text) {
        open();
        for (const char byte : text)
          d.text.append(texts[static_cast<quint8>(byte)]);
      },
      [&] {
        open(); // an empty line is written too
        endLine(d);
      });
}

const QByteArray &SessionLog::stamp(const QDateTime &time) {
  // Lines of one block share their millisecond: format it once.
  const qint64 ms = time.toMSecsSinceEpoch();
  if (ms != m_stampMs) {
    m_stampMs = ms;
    m_stamp = time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz ")).toLatin1();
  }
  return m_stamp;
}

void SessionLog::endLine(Direction &d) {
  m_unwritten.append(stamp(d.started));
  if (&d == &m_sent)
    m_unwritten.append("> ", 2);
  m_unwritten.append(d.text);
  m_unwritten.append('\n');
  d.open = false;
  d.text.clear();
  d.lines.restartLine();
}

void SessionLog::endOpenLines() {
  if (m_received.open)
    endLine(m_received);
}

void SessionLog::flush() {
  if (!m_on || m_unwritten.isEmpty())
    return;
  const qint64 written = m_file.write(m_unwritten);
  if (written > 0)
    m_unwritten.remove(0, written);
  if (m_unwritten.isEmpty()) {
    m_failing = false;
    return;
  }
  const QString why = m_file.errorString();
  if (m_unwritten.size() > kMaxUnwrittenBytes) {
    report(QStringLiteral("Log to %1 stopped: %2").arg(m_fileName, why));
    m_file.close();
    m_on = false;
    m_unwritten.clear();
    return;
  }
  if (!std::exchange(m_failing, true))
    report(QStringLiteral("Log to %1 not written: %2").arg(m_fileName, why));
}

void SessionLog::report(const QString &message) {
  if (m_onError)
    m_onError(message);
}

} // namespace qrl
