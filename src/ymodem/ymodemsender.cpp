#include "ymodem/ymodemengine.h"

#include "ymodem/endreasons.h"
#include "ymodem/ymodemwire.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// The sending half of the engine.
namespace qrl {

using namespace ymodemwire;

namespace {} // namespace

qint64 YmodemEngine::readSource(char *data, qint64 size, int &error) {
  qint64 got = 0;
  while (got < size) {
    const ssize_t n = ::read(m_fd, data + got, size_t(size - got));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      error = errno;
      break;
    }
    if (n == 0)
      break;
    got += n;
  }
  return got;
}

void YmodemEngine::startTransmit(const QString &path) {
  if (inProgress())
    return;
  m_sending = true;
  m_path = path;
  begin(Phase::TxStartC, kHandshakeWaitTicks);
  const QFileInfo info(path);
  if (path.isEmpty() || path == QLatin1String("*.*")) {
    fail(ecNoSearchMask);
    return;
  }
  if (!info.dir().exists()) {
    fail(ecDirNotFound);
    return;
  }
  if (!info.exists() || info.isDir()) {
    fail(ecNoMatchingFiles);
    return;
  }
  m_fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
  if (m_fd < 0) {
    fail(fileErrorEnd(errno, ecFileNotFound));
    return;
  }
  struct stat st {};
  ::fstat(m_fd, &st);
  m_fileLength = st.st_size;
  m_lengthKnown = true;
  m_modified = st.st_mtim.tv_sec;
}

void YmodemEngine::txReply(char byte) {
  const bool cancelled = byte == CAN && m_lastWasCan;
  m_lastWasCan = byte == CAN;
  if (cancelled) {
    fail(ecProtocolAbort);
    return;
  }
  switch (m_phase) {
  case Phase::TxStartC:
  case Phase::TxDataC:
  case Phase::TxNextC:
    // A receiver may clear its input right after its 'C': the answer waits
    // for the line to settle.
    if (byte == CRC_REQUEST && !m_settling) {
      m_settling = true;
      emit settleRequested();
    }
    break;
  case Phase::TxBlock0Reply:
    if (byte == ACK) {
      m_phase = Phase::TxDataC;
      wait(kBlockReplyTicks);
    } else if (byte == NAK || byte == CRC_REQUEST) {
      if (++m_errors >= kMaxErrors)
        fail(ecTooManyErrors);
      else
        send(m_sent);
    }
    break;
  case Phase::TxBlockReply:
    if (byte == ACK) {
      m_errors = 0;
      m_transferred = std::min(m_fileLength, m_transferred + kLongBlock);
      txNextBlock();
    } else if (byte == NAK || (byte == CRC_REQUEST && m_block == 1)) {
      // A 'C' still asks for the first block: that one never arrived.
      if (++m_errors >= kMaxErrors)
        fail(ecTooManyErrors);
      else
        send(m_sent);
      m_dropRest = true;
    }
    break;
  case Phase::TxEotReply:
    // Some receivers take the first EOT, others ask for it twice.
    if (byte == ACK) {
      m_phase = Phase::TxNextC;
      wait(kBatchEndTicks);
    } else if (byte == NAK) {
      if (++m_errors >= kMaxErrors)
        fail(ecTooManyErrors);
      else
        txEot();
    }
    break;
  case Phase::TxEndReply:
    if (byte == ACK)
      end(ecOK);
    else if (byte == NAK || byte == CRC_REQUEST) {
      if (++m_errors >= kMaxErrors)
        fail(ecTooManyErrors);
      else
        send(m_sent);
    }
    break;
  default:
    break;
  }
}

void YmodemEngine::txTimeout() {
  if (std::exchange(m_settling, false)) {
    txAnswerC();
    return;
  }
  if (m_phase == Phase::TxStartC && ++m_tries <= kHandshakeRetries) {
    wait(kHandshakeWaitTicks);
    return;
  }
  if (m_phase == Phase::TxEndReply) {
    // The file itself was acknowledged; only the receiver's goodbye is
    // missing (rb clears its unsent output as it exits).
    end(ecOK);
    return;
  }
  fail(ecTimeout);
}

void YmodemEngine::txAnswerC() {
  if (m_phase == Phase::TxStartC) {
    txBlock0();
  } else if (m_phase == Phase::TxDataC) {
    m_block = 0;
    txPrepareNext();
    txNextBlock();
  } else {
    txEmptyBlock0();
  }
}

void YmodemEngine::buildFrame(QByteArray &into, char header, quint8 number, const char *data,
                              int size, int blockSize) {
  into.resize(blockSize + kFrameOverhead);
  char *frame = into.data();
  frame[0] = header;
  frame[1] = char(number);
  frame[2] = char(~number);
  std::memcpy(frame + 3, data, size_t(size));
  std::memset(frame + 3 + size, header == STX && number != 0 ? CPMEOF : 0,
              size_t(blockSize - size));
  const quint16 crc = ymodemCrc(frame + 3, blockSize);
  frame[blockSize + 3] = char(crc >> 8);
  frame[blockSize + 4] = char(crc & 0xFF);
}

void YmodemEngine::txFrame(char header, quint8 number, const char *data, int size, int blockSize) {
  buildFrame(m_sent, header, number, data, size, blockSize);
  txSent();
}

void YmodemEngine::txSent() {
  m_errors = 0;
  send(m_sent);
  // Whatever else arrived with the reply cannot answer this frame yet.
  m_dropRest = true;
}

void YmodemEngine::txBlock0() {
  // Bare lower-case name, NUL, length in decimal, modification time in octal.
  QByteArray text = QFile::encodeName(QFileInfo(m_path).fileName().toLower());
  text.append('\0');
  text.append(QByteArray::number(m_fileLength));
  if (m_modified >= 0)
    text.append(' ').append(QByteArray::number(m_modified, 8));
  text.truncate(kLongBlock);
  const bool longBlock = text.size() > kShortBlock;
  txFrame(longBlock ? STX : SOH, 0, text.constData(), int(text.size()),
          longBlock ? kLongBlock : kShortBlock);
  m_phase = Phase::TxBlock0Reply;
  wait(kBlockReplyTicks);
}

void YmodemEngine::txNextBlock() {
  if (m_nextError) {
    fail(fileErrorEnd(m_nextError, systemErrorEnd(m_nextError)));
    return;
  }
  if (m_next.isEmpty()) {
    txEot();
    return;
  }
  ++m_block;
  std::swap(m_sent, m_next);
  txSent();
  m_phase = Phase::TxBlockReply;
  wait(kBlockReplyTicks);
  // Read and framed while the receiver checks this one: its ACK is then
  // answered at once.
  if (inProgress())
    txPrepareNext();
}

// The frame after m_block into m_next: empty at the end of the file, and
// m_nextError set when the file could not be read.
void YmodemEngine::txPrepareNext() {
  m_next.resize(0);
  // The file is read sixteen blocks at a time: a system call per block is a
  // fair share of a block's round trip on a fast line.
  if (m_fileAt >= m_fileBuffer.size()) {
    // A failed read still hands over what it read: the error ends the
    // transfer when the block it spoiled is due, not before.
    if (m_readError) {
      m_nextError = std::exchange(m_readError, 0);
      return;
    }
    m_fileBuffer.resize(kReadAhead);
    int error = 0;
    m_fileBuffer.resize(readSource(m_fileBuffer.data(), kReadAhead, error));
    m_fileAt = 0;
    if (m_fileBuffer.isEmpty() && error) {
      m_nextError = error;
      return;
    }
    m_readError = error;
  }
  const qint64 size = std::min<qint64>(kLongBlock, m_fileBuffer.size() - m_fileAt);
  if (size > 0)
    buildFrame(m_next, STX, quint8(m_block + 1), m_fileBuffer.constData() + m_fileAt, int(size),
               kLongBlock);
  m_fileAt += size;
}

void YmodemEngine::txEot() {
  m_transferred = m_fileLength;
  m_phase = Phase::TxEotReply;
  sendByte(EOT);
  m_dropRest = true;
  wait(kBatchEndTicks);
}

void YmodemEngine::txEmptyBlock0() {
  txFrame(SOH, 0, "", 0, kShortBlock);
  m_phase = Phase::TxEndReply;
  wait(kBatchEndTicks);
}

} // namespace qrl
