#include "ymodem/ymodemengine.h"

#include "ymodem/endreasons.h"
#include "ymodem/ymodemwire.h"

#include <QDir>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The receiving half of the engine.
namespace qrl {

using namespace ymodemwire;

namespace {

// Writes all of `size` bytes or fails with errno set.
bool writeAll(int fd, const char *data, qint64 size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size_t(size));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    data += n;
    size -= n;
  }
  return true;
}

// A field of block 0 after the name ("<decimal length>[ <octal seconds>...]");
// -1 for a missing or unreadable one.
qint64 field(const QList<QByteArray> &fields, int index, int base) {
  if (index >= fields.size())
    return -1;
  bool ok = false;
  const qint64 value = fields[index].toLongLong(&ok, base);
  return ok && value >= 0 ? value : -1;
}

// C0, DEL and C1 (in UTF-8 or, from a sender that wrote Latin-1, as raw bytes).
bool isControl(QChar c) {
  const char16_t u = c.unicode();
  return u < 0x20 || (u >= 0x7F && u <= 0x9F);
}

} // namespace

QString receivedFileName(QByteArrayView announced) {
  // A name that is not UTF-8 came from a Latin-1 sender.
  QString text = QString::fromUtf8(announced);
  if (text.contains(QChar::ReplacementCharacter))
    text = QString::fromLatin1(announced);
  text.removeIf(isControl);
  // Folders of either kind and a drive letter go: the last component stays.
  const qsizetype cut =
      std::max({text.lastIndexOf(QLatin1Char('/')), text.lastIndexOf(QLatin1Char('\\')),
                text.lastIndexOf(QLatin1Char(':'))});
  text = text.mid(cut + 1);
  if (text.isEmpty() || text == QLatin1String(".") || text == QLatin1String(".."))
    return {};
  return text.toUpper();
}

void YmodemEngine::startReceive(const QString &folder) {
  if (inProgress())
    return;
  m_sending = false;
  m_folder = folder;
  m_path.clear();
  m_expected = 0;
  begin(Phase::RxBlock0, kHandshakeWaitTicks);
  rxAnswer(CRC_REQUEST);
}

void YmodemEngine::rxByte(char byte) {
  if (m_purging)
    return; // the rest of a damaged block
  if (m_frameSize == 0) {
    // Between frames: a header starts one; an EOT or two CANs count only on a
    // line that carried nothing else since our answer, else they are noise.
    const bool cancelled = byte == CAN && m_lastWasCan;
    m_lastWasCan = byte == CAN && m_lineClean;
    if (cancelled)
      fail(ecProtocolAbort);
    else if (byte == SOH || byte == STX) {
      m_frameSize = (byte == SOH ? kShortBlock : kLongBlock) + kFrameOverhead;
      m_frame.append(byte);
    } else if (byte == EOT && (m_lineClean || rxFileComplete()))
      rxEot();
    else if (byte != CAN)
      m_lineClean = false;
    return;
  }
  m_frame.append(byte);
  if (m_frame.size() == m_frameSize)
    rxFrame();
}

void YmodemEngine::rxFrame() {
  const QByteArray frame = std::exchange(m_frame, {});
  m_frame.reserve(kLongBlock + kFrameOverhead);
  m_frameSize = 0;
  const int size = int(frame.size()) - kFrameOverhead;
  const quint8 number = quint8(frame[1]);
  const char *data = frame.constData() + 3;
  const quint16 crc = quint16((uchar(frame[size + 3]) << 8) | uchar(frame[size + 4]));
  if (quint8(~frame[2]) != number || ymodemCrc(data, size) != crc) {
    rxReject(ecTooManyErrors);
    return;
  }
  m_errors = 0;
  if (m_phase == Phase::RxBlock0) {
    if (number == 0)
      rxBlock0(data, size);
    else
      rxReject(ecSequenceError); // a data block before any file: ask again
    return;
  }
  if (number == m_expected) {
    rxData(data, size);
  } else if (number == quint8(m_expected - 1)) {
    // Our ACK was lost and the sender repeats itself; after block 0 it also
    // waits for the 'C' again.
    rxAnswer(ACK);
    if (number == 0 && m_transferred == 0 && !m_beyondLength) // block 0, not block 256
      sendByte(CRC_REQUEST);
    wait(kHandshakeWaitTicks);
  } else {
    fail(ecSequenceError);
  }
}

void YmodemEngine::rxBlock0(const char *data, int size) {
  if (data[0] == 0) {
    // The empty block 0: the batch is over.
    rxAnswer(ACK);
    end(ecOK);
    return;
  }
  const QByteArrayView block(data, size);
  const qsizetype nul = block.indexOf('\0');
  const QByteArrayView announced = nul < 0 ? block : block.first(nul);
  const QList<QByteArray> fields =
      nul < 0 ? QList<QByteArray>{}
              : block.sliced(nul + 1).toByteArray().split('\0').first().split(' ');
  const QString name = receivedFileName(announced);
  if (name.isEmpty()) {
    fail(ecNoFilename);
    return;
  }
  // A name this file system cannot hold is refused before any data comes.
  const long nameMax = ::pathconf(QFile::encodeName(m_folder).constData(), _PC_NAME_MAX);
  if (QFile::encodeName(name).size() > (nameMax > 0 ? nameMax : NAME_MAX)) {
    fail(ecFileRejected);
    return;
  }
  m_path = QDir(m_folder).filePath(name);
  const qint64 length = field(fields, 0, 10);
  m_lengthKnown = length >= 0;
  m_fileLength = m_lengthKnown ? length : 0;
  m_modified = field(fields, 1, 8);
  m_transferred = 0;
  m_beyondLength = false;
  if (!rxOpenFile())
    return;
  emit fileStarted(m_path);
  m_phase = Phase::RxData;
  m_expected = 1;
  m_eotSeen = false;
  rxAnswer(ACK);
  sendByte(CRC_REQUEST);
  wait(kHandshakeWaitTicks);
}

// Opens the temporary file the announced one grows in, beside it in the
// folder, so that replacing the old file at the end is one rename.
bool YmodemEngine::rxOpenFile() {
  const QByteArray target = QFile::encodeName(m_path);
  struct stat existing {};
  if (::lstat(target.constData(), &existing) == 0) {
    // No symbolic link is followed or replaced: the file lands in the folder
    // or nowhere. A file we may not write stays as it is.
    if (S_ISLNK(existing.st_mode)) {
      fail(ecFileRejected);
      return false;
    }
    if (S_ISDIR(existing.st_mode) || ::access(target.constData(), W_OK) != 0) {
      fail(fileErrorEnd(S_ISDIR(existing.st_mode) ? EISDIR : errno, ecCantWriteFile));
      return false;
    }
  }
  QByteArray part = QFile::encodeName(QDir(m_folder).filePath(QStringLiteral(".ymodem-XXXXXX")));
  m_fd = ::mkostemp(part.data(), O_CLOEXEC);
  if (m_fd < 0) {
    // A missing file here means a missing folder.
    const int error = errno;
    fail(error == ENOENT ? ecPathNotFound : fileErrorEnd(error, ecCantWriteFile));
    return false;
  }
  m_partPath = QFile::decodeName(part);
  // As an ordinary new file would be, not private to us.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  ::fchmod(m_fd, 0666 & ~mask);
  return true;
}

// The whole file is there: it takes the announced name, replacing any old one.
bool YmodemEngine::rxKeepFile() {
  if (m_modified >= 0) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(m_modified), 0}};
    ::futimens(m_fd, times);
  }
  const bool closed = ::close(std::exchange(m_fd, -1)) == 0;
  const int error = errno;
  if (!closed || ::rename(QFile::encodeName(m_partPath).constData(),
                          QFile::encodeName(m_path).constData()) != 0) {
    QFile::remove(m_partPath);
    fail(fileErrorEnd(closed ? errno : error, ecCantWriteFile));
    return false;
  }
  return true;
}

void YmodemEngine::rxData(const char *data, int size) {
  qint64 keep = size;
  // The last block is padded: only the announced length is kept.
  if (m_lengthKnown) {
    keep = std::clamp<qint64>(m_fileLength - m_transferred, 0, size);
    if (keep == 0)
      m_beyondLength = true;
  }
  if (keep > 0 && !writeAll(m_fd, data, keep)) {
    fail(fileErrorEnd(errno, ecCantWriteFile));
    return;
  }
  m_transferred += keep;
  ++m_expected;
  m_eotSeen = false;
  rxAnswer(ACK);
  wait(kHandshakeWaitTicks);
}

// Every announced byte came in whole blocks: an EOT now ends the file, whatever
// noise came before it.
bool YmodemEngine::rxFileComplete() const {
  return m_phase == Phase::RxData && m_lengthKnown && m_transferred == m_fileLength &&
         !m_beyondLength;
}

void YmodemEngine::rxEot() {
  if (m_phase == Phase::RxBlock0) {
    // A repeated EOT whose ACK went astray.
    rxAnswer(ACK);
    return;
  }
  // The first EOT is answered with NAK: a stray EOT byte never ends a file.
  if (!m_eotSeen) {
    m_eotSeen = true;
    rxAnswer(NAK);
    wait(kHandshakeWaitTicks);
    return;
  }
  // Blocks lost or left over: the file is not what the sender announced.
  if (m_lengthKnown && (m_transferred != m_fileLength || m_beyondLength)) {
    fail(ecUnexpectedChar);
    return;
  }
  if (!rxKeepFile())
    return;
  rxAnswer(ACK);
  m_phase = Phase::RxBlock0;
  m_tries = 0;
  rxAskForBlock0();
}

void YmodemEngine::rxAskForBlock0() {
  rxAnswer(CRC_REQUEST);
  wait(kHandshakeWaitTicks);
}

// Every answer starts a clean line: what the sender sends next is its reply.
void YmodemEngine::rxAnswer(char byte) {
  m_lineClean = true;
  m_lastWasCan = false;
  sendByte(byte);
}

// A damaged block is answered once the line is quiet, so the answer does not
// cross the rest of that block and its tail is never read as frames.
void YmodemEngine::rxReject(int code) {
  if (++m_errors >= kMaxErrors) {
    fail(code);
    return;
  }
  m_purging = true;
  m_purgeSince = std::chrono::steady_clock::now();
  wait(kQuietTicks);
}

void YmodemEngine::rxTimeout() {
  m_frame.clear();
  m_frameSize = 0;
  if (std::exchange(m_purging, false)) {
    rxAnswer(m_phase == Phase::RxBlock0 ? CRC_REQUEST : NAK);
    wait(kHandshakeWaitTicks);
    return;
  }
  if (m_phase == Phase::RxBlock0) {
    if (++m_tries > kHandshakeRetries)
      fail(ecTimeout);
    else
      rxAskForBlock0();
    return;
  }
  if (++m_errors >= kMaxErrors) {
    fail(ecTimeout);
    return;
  }
  // Before the first data block the sender waits for a 'C', not a NAK.
  rxAnswer(m_expected == 1 && m_transferred == 0 && !m_eotSeen ? CRC_REQUEST : NAK);
  wait(kHandshakeWaitTicks);
}

} // namespace qrl
