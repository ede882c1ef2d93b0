#include "session/capturefile.h"

#include "platform/errors.h"
#include "platform/ticks.h"

namespace qrl {

CaptureFile::CaptureFile() {
  m_flushSoon.setSingleShot(true);
  QObject::connect(&m_flushSoon, &QTimer::timeout, [this] { flush(); });
}

// The file's own close hands over what is buffered, quietly: nobody is left
// to tell of an error.
CaptureFile::~CaptureFile() = default;

void CaptureFile::openNew(QIODevice::OpenMode how) {
  flush();
  m_file.close();
  m_file.setFileName(m_fileName);
  if (!m_file.open(how)) {
    m_mode = Off;
    const bool append = how & QIODevice::Append;
    throw FileError(
        (append ? QStringLiteral("Cannot open file %1.") : QStringLiteral("Cannot create file %1."))
            .arg(m_fileName));
  }
}

void CaptureFile::setFileName(const QString &fileName) {
  if (fileName == m_fileName)
    return;
  m_fileName = fileName;
  if (m_mode == Off)
    return;
  openNew(QIODevice::WriteOnly | QIODevice::Truncate);
  m_mode = On;
}

void CaptureFile::start() {
  if (QFile::exists(m_fileName)) {
    openNew(QIODevice::WriteOnly | QIODevice::Append);
    m_mode = Append;
  } else {
    openNew(QIODevice::WriteOnly);
    m_mode = On;
  }
}

void CaptureFile::stop() {
  flush();
  m_file.close();
  m_mode = Off;
}

void CaptureFile::write(QByteArrayView bytes) {
  if (m_mode == Off || bytes.isEmpty())
    return;
  // Buffered: a live line delivers a few bytes a couple of hundred times a
  // second, and the disk sees them a few times a second in one write.
  if (m_file.write(bytes.data(), bytes.size()) != bytes.size())
    fail();
  else if (!m_flushSoon.isActive())
    m_flushSoon.start(scaled(kFlushDelay));
}

void CaptureFile::flush() {
  m_flushSoon.stop();
  if (m_mode != Off && !m_file.flush())
    fail();
}

void CaptureFile::fail() {
  const QString message =
      QStringLiteral("Capture to %1 stopped: %2").arg(m_fileName, m_file.errorString());
  m_mode = Off;
  m_file.close();
  if (m_onError)
    m_onError(message);
}

} // namespace qrl
