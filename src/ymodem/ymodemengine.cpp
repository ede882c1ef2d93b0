#include "ymodem/ymodemengine.h"

#include "ymodem/endreasons.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPointer>

#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace qrl {

namespace {

constexpr char SOH = 0x01;
constexpr char STX = 0x02;
constexpr char EOT = 0x04;
constexpr char ACK = 0x06;
constexpr char NAK = 0x15;
constexpr char CAN = 0x18;
constexpr char CRC_REQUEST = 'C';
constexpr char CPMEOF = 0x1A;
constexpr int kShortBlock = 128;
constexpr int kLongBlock = 1024;
constexpr int kFrameOverhead = 5; // header, number, complement, two CRC bytes

constexpr std::array<quint16, 256> makeCrcTable() {
  std::array<quint16, 256> table{};
  for (int i = 0; i < 256; ++i) {
    quint16 crc = quint16(i << 8);
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x8000) ? quint16((crc << 1) ^ 0x1021) : quint16(crc << 1);
    table[i] = crc;
  }
  return table;
}
constexpr std::array<quint16, 256> kCrcTable = makeCrcTable();

bool isControl(uchar c) { return c < 0x20 || c == 0x7F; }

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

qint64 readUpTo(int fd, char *data, qint64 size) {
  qint64 got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, data + got, size_t(size - got));
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return -1;
    if (n == 0)
      break;
    got += n;
  }
  return got;
}

// "<decimal length>[ <octal seconds>...]" after the name; -1 for a missing or
// unreadable field.
qint64 field(const QList<QByteArray> &fields, int index, int base) {
  if (index >= fields.size())
    return -1;
  bool ok = false;
  const qint64 value = fields[index].toLongLong(&ok, base);
  return ok && value >= 0 ? value : -1;
}

} // namespace

quint16 ymodemCrc(const char *data, int size) {
  quint16 crc = 0;
  for (int i = 0; i < size; ++i)
    crc = quint16((crc << 8) ^ kCrcTable[((crc >> 8) ^ uchar(data[i])) & 0xFF]);
  return crc;
}

QString receivedFileName(QByteArrayView announced) {
  QByteArray name;
  for (char c : announced)
    if (!isControl(uchar(c)))
      name.append(c);
  // Folders of either kind and a drive letter go: the last component stays.
  const qsizetype cut =
      std::max({name.lastIndexOf('/'), name.lastIndexOf('\\'), name.lastIndexOf(':')});
  name = name.mid(cut + 1);
  if (name.isEmpty() || name == "." || name == "..")
    return {};
  return QFile::decodeName(name).toUpper();
}

YmodemEngine::YmodemEngine(QObject *parent) : QObject(parent) {
  m_frame.reserve(kLongBlock + kFrameOverhead);
  m_sent.reserve(kLongBlock + kFrameOverhead);
}

YmodemEngine::~YmodemEngine() { closeFile(m_sending || m_phase == Phase::Idle); }

// --------------------------------------------------------------- common

void YmodemEngine::begin(Phase phase, int waitTicks) {
  m_phase = phase;
  m_failing = 0;
  m_tries = 0;
  m_errors = 0;
  m_lastWasCan = false;
  m_fileLength = 0;
  m_lengthKnown = false;
  m_transferred = 0;
  m_frame.clear();
  m_frameSize = 0;
  m_eotSeen = false;
  m_dropRest = false;
  m_settling = false;
  wait(waitTicks);
}

void YmodemEngine::wait(int ticks) { emit waitRequested(ticks); }

void YmodemEngine::send(const QByteArray &bytes) { emit output(bytes); }

void YmodemEngine::sendByte(char byte) { send(QByteArray(1, byte)); }

void YmodemEngine::refuseStart(int code) {
  if (inProgress())
    return;
  m_sending = false;
  m_path.clear();
  begin(Phase::TxStartC, 0);
  fail(code);
}

void YmodemEngine::fail(int code) {
  if (!inProgress() || m_failing)
    return;
  m_failing = code;
  QPointer<YmodemEngine> self(this);
  emit protocolError(code);
  if (self)
    end(code);
}

QByteArray YmodemEngine::cancelSequence() { return QByteArray(2, CAN) + QByteArray(2, '\b'); }

void YmodemEngine::cancel() {
  if (!inProgress())
    return;
  send(cancelSequence());
  if (!m_failing)
    end(ecCancelRequested);
}

void YmodemEngine::linkLost() { fail(ecAbortNoCarrier); }

void YmodemEngine::end(int code) {
  if (!inProgress())
    return;
  closeFile(code == ecOK || m_sending);
  m_phase = Phase::Idle;
  m_failing = 0;
  wait(0);
  emit protocolFinish(code);
}

void YmodemEngine::closeFile(bool keep) {
  if (m_fd < 0)
    return;
  ::close(m_fd);
  m_fd = -1;
  // A file broken off half way is not left looking like a whole one.
  if (!keep && !m_sending)
    QFile::remove(m_path);
}

void YmodemEngine::receive(QByteArrayView bytes) {
  m_dropRest = false;
  QPointer<YmodemEngine> self(this);
  for (char byte : bytes) {
    if (!self || !inProgress() || m_dropRest)
      return;
    if (m_sending)
      txReply(byte);
    else
      rxByte(byte);
  }
}

void YmodemEngine::timeout() {
  if (!inProgress())
    return;
  if (m_sending)
    txTimeout();
  else
    rxTimeout();
}

// --------------------------------------------------------------- receiving

void YmodemEngine::startReceive(const QString &folder) {
  if (inProgress())
    return;
  m_sending = false;
  m_folder = folder;
  m_path.clear();
  m_expected = 0;
  begin(Phase::RxBlock0, kHandshakeWaitTicks);
  sendByte(CRC_REQUEST);
}

void YmodemEngine::rxByte(char byte) {
  if (m_frameSize == 0) {
    // Between frames: a header starts one, anything else is line noise.
    const bool cancelled = byte == CAN && m_lastWasCan;
    m_lastWasCan = byte == CAN;
    if (cancelled)
      fail(ecProtocolAbort);
    else if (byte == SOH || byte == STX) {
      m_frameSize = (byte == SOH ? kShortBlock : kLongBlock) + kFrameOverhead;
      m_frame.append(byte);
    } else if (byte == EOT)
      rxEot();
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
    sendByte(ACK);
    if (number == 0)
      sendByte(CRC_REQUEST);
    wait(kHandshakeWaitTicks);
  } else {
    fail(ecSequenceError);
  }
}

void YmodemEngine::rxBlock0(const char *data, int size) {
  if (data[0] == 0) {
    // The empty block 0: the batch is over.
    sendByte(ACK);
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
  m_path = QDir(m_folder).filePath(name);
  const qint64 length = field(fields, 0, 10);
  m_lengthKnown = length >= 0;
  m_fileLength = m_lengthKnown ? length : 0;
  m_modified = field(fields, 1, 8);
  m_transferred = 0;
  // No symbolic link is followed: the file lands in the folder or nowhere.
  m_fd = ::open(QFile::encodeName(m_path).constData(),
                O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (m_fd < 0) {
    // A missing file here means a missing folder; a link in its place is refused.
    const int error = errno;
    fail(error == ELOOP    ? ecFileRejected
         : error == ENOENT ? ecPathNotFound
                           : fileErrorEnd(error, ecCantWriteFile));
    return;
  }
  emit fileStarted(m_path);
  m_phase = Phase::RxData;
  m_expected = 1;
  m_eotSeen = false;
  sendByte(ACK);
  sendByte(CRC_REQUEST);
  wait(kHandshakeWaitTicks);
}

void YmodemEngine::rxData(const char *data, int size) {
  qint64 keep = size;
  // The last block is padded: only the announced length is kept.
  if (m_lengthKnown)
    keep = std::clamp<qint64>(m_fileLength - m_transferred, 0, size);
  if (keep > 0 && !writeAll(m_fd, data, keep)) {
    fail(fileErrorEnd(errno, ecCantWriteFile));
    return;
  }
  m_transferred += keep;
  ++m_expected;
  m_eotSeen = false;
  sendByte(ACK);
  wait(kHandshakeWaitTicks);
}

void YmodemEngine::rxEot() {
  if (m_phase == Phase::RxBlock0) {
    // A repeated EOT whose ACK went astray.
    sendByte(ACK);
    return;
  }
  // The first EOT is answered with NAK: a stray EOT byte never ends a file.
  if (!m_eotSeen) {
    m_eotSeen = true;
    sendByte(NAK);
    wait(kHandshakeWaitTicks);
    return;
  }
  if (m_modified >= 0) {
    const struct timespec times[2] = {{0, UTIME_OMIT}, {time_t(m_modified), 0}};
    ::futimens(m_fd, times);
  }
  if (::close(std::exchange(m_fd, -1)) != 0) {
    fail(fileErrorEnd(errno, ecCantWriteFile));
    return;
  }
  sendByte(ACK);
  m_phase = Phase::RxBlock0;
  m_tries = 0;
  rxAskForBlock0();
}

void YmodemEngine::rxAskForBlock0() {
  sendByte(CRC_REQUEST);
  wait(kHandshakeWaitTicks);
}

void YmodemEngine::rxReject(int code) {
  if (++m_errors >= kMaxErrors) {
    fail(code);
    return;
  }
  sendByte(m_phase == Phase::RxBlock0 ? CRC_REQUEST : NAK);
  wait(kHandshakeWaitTicks);
}

void YmodemEngine::rxTimeout() {
  m_frame.clear();
  m_frameSize = 0;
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
  sendByte(m_expected == 1 && m_transferred == 0 && !m_eotSeen ? CRC_REQUEST : NAK);
  wait(kHandshakeWaitTicks);
}

// --------------------------------------------------------------- sending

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
      wait(kSettleTicks);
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
    txNextBlock();
  } else {
    txEmptyBlock0();
  }
}

void YmodemEngine::txFrame(char header, quint8 number, const char *data, int size, int blockSize) {
  m_sent.resize(blockSize + kFrameOverhead);
  char *frame = m_sent.data();
  frame[0] = header;
  frame[1] = char(number);
  frame[2] = char(~number);
  std::memcpy(frame + 3, data, size_t(size));
  std::memset(frame + 3 + size, header == STX && number != 0 ? CPMEOF : 0,
              size_t(blockSize - size));
  const quint16 crc = ymodemCrc(frame + 3, blockSize);
  frame[blockSize + 3] = char(crc >> 8);
  frame[blockSize + 4] = char(crc & 0xFF);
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
  char data[kLongBlock];
  const qint64 got = readUpTo(m_fd, data, kLongBlock);
  if (got < 0) {
    fail(fileErrorEnd(errno, ecFileNotFound));
    return;
  }
  if (got == 0) {
    txEot();
    return;
  }
  txFrame(STX, ++m_block, data, int(got), kLongBlock);
  m_phase = Phase::TxBlockReply;
  wait(kBlockReplyTicks);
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
