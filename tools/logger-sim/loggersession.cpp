/*
 * Plays the logger's side of a link as a state machine driven by the bytes that arrive. receive()
 * hands them to the handler of the current state; handlers collect them, switch the state and
 * answer through the output signal. Console lines end in command(), while a three-byte request
 * framed by SOH and EOT opens either a file transfer (a header line, then a body of the announced
 * size) or the camera pass-through. A YMODEM transfer gives the link to a child object until that
 * finishes. The fault options leave out, refuse or garble answers along these paths.
 */
#include "loggersession.h"

#include "camerapictures.h"
#include "ymodemchild.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTimer>

#include <cmath>

namespace {

constexpr char kSoh = 0x01;
constexpr char kEot = 0x04;
constexpr char kSub = 0x1A;
constexpr unsigned char kFirmwareRequest = 0xA5;
constexpr unsigned char kConfigRequest = 0xA3;
constexpr unsigned char kCameraRequest = 0x81;
// Printable characters past this length are dropped without an echo.
constexpr int kMaxLineChars = 200;
constexpr int kMaxHeaderBytes = 1024;
// The body buffer is reserved from the header's figure, so this also bounds what one header line
// can make us allocate.
constexpr qint64 kMaxFileBytes = 64 * 1024 * 1024;
constexpr int kDefaultPayloadBytes = 480;
// Both lengths count the whole command, its 'U' and kind letter included.
constexpr int kTakePictureBytes = 7;
constexpr int kPacketRequestBytes = 6;

// Low byte first: 480 (0x01E0) goes out as E0 01.
void putLe16(QByteArray &out, unsigned value) {
  out.append(static_cast<char>(value & 0xFF));
  out.append(static_cast<char>((value >> 8) & 0xFF));
}

// The caller makes sure that at and at + 1 both exist. The casts through unsigned char keep bytes
// from 0x80 up from being sign-extended: E0 01 gives 480.
unsigned le16(const QByteArray &bytes, int at) {
  return static_cast<unsigned char>(bytes.at(at)) |
         (static_cast<unsigned>(static_cast<unsigned char>(bytes.at(at + 1))) << 8);
}

// The header names a file on the sender's machine; only its last component is ours to use,
// and it must not lead out of the store folder.
QString safeFileName(const QString &raw) {
  QString name = raw;
  // Done before the split, so that a Windows path is cut as well: C:\logs\a.bin becomes a.bin.
  name.replace(QChar('\\'), QChar('/'));
  name = name.section(QChar('/'), -1);
  QString clean;
  for (const QChar c : name) {
    if (c.unicode() >= 0x20 && c != QChar(':'))
      clean += c;
  }
  // Trimmed before the test, so that dots padded with spaces are caught too. A path ending in a
  // slash arrives here empty and gets the fallback name.
  clean = clean.trimmed();
  if (clean.isEmpty() || clean == "." || clean == "..")
    clean = QStringLiteral("upload.bin");
  return clean;
}

} // namespace

// The options are held by reference and the pictures by plain pointer, so both must outlive the
// session.
LoggerSession::LoggerSession(const SimOptions &options, CameraPictures *pictures, QObject *parent)
    : QObject(parent), options_(options), pictures_(pictures), menu_(options.startInMenu) {}

// Defined here, where YmodemChild is a complete type; the header only declares it, and its
// unique_ptr needs the full type to delete it.
LoggerSession::~LoggerSession() = default;

void LoggerSession::start() {
  banner();
  if (options_.readingsMs > 0) {
    readings_ = new QTimer(this);
    connect(readings_, &QTimer::timeout, this, &LoggerSession::printReadings);
    readings_->start(options_.readingsMs);
  }
}

// A running logger's measurement line: temperature, humidity and battery voltage
// drifting over minutes, so a plot of them shows curves; the last two with units.
void LoggerSession::printReadings() {
  // Only a running logger at its console measures; a transfer's bytes stay clean.
  if (menu_ || state_ != State::Text)
    return;
  // Time is counted in printed lines, not read from the clock, so ticks skipped in the menu or
  // during a transfer leave no jump in the curves. At 1000 ms the 61st line is minute 1.
  const double minutes = double(readingsCount_++) * options_.readingsMs / 60000.0;
  const double pi = 3.14159265358979;
  // A five-minute wave with a small ripple on top; the sum stays between 18.9 and 24.1.
  const double t = 21.5 + 2.5 * std::sin(2 * pi * minutes / 5) + 0.1 * std::sin(minutes * 37);
  const double rh = 48 + 9 * std::cos(2 * pi * minutes / 8);
  // Falls from 12.7 towards 12.5 over ten minutes, then jumps back.
  const double v = 12.7 - 0.02 * std::fmod(minutes, 10);
  text(QStringLiteral("%1 T=%2 RH=%3% V=%4V\r\n")
           .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")))
           .arg(t, 0, 'f', 2)
           .arg(rh, 0, 'f', 1)
           .arg(v, 0, 'f', 3)
           .toLatin1());
}

// One chunk may cross several states, such as a request, its header and the start of the body, so
// the state is looked at again on every pass.
void LoggerSession::receive(const QByteArray &bytes) {
  qsizetype at = 0;
  while (at < bytes.size()) {
    if (state_ == State::Body) {
      at = takeBody(bytes, at);
      continue;
    }
    // The rest of the chunk belongs to the child, including bytes that came right behind the
    // command that started it.
    if (state_ == State::Ymodem) {
      ymodem_->write(bytes.mid(at));
      return;
    }
    const char c = bytes.at(at++);
    switch (state_) {
    case State::Text:
      takeText(c);
      break;
    case State::Request:
      takeRequestByte(c);
      break;
    case State::Header:
      takeHeaderByte(c);
      break;
    case State::Camera:
      takeCameraByte(c);
      break;
    default:
      break;
    }
  }
}

void LoggerSession::takeText(char c) {
  const auto u = static_cast<unsigned char>(c);
  // A request may begin in the middle of a typed line; line_ keeps what was typed so far.
  if (c == kSoh) {
    state_ = State::Request;
    request_ = QByteArray(1, kSoh);
  } else if (c == '\r') {
    emit output("\r\n");
    const QString line = QString::fromLatin1(line_).trimmed();
    line_.clear();
    if (line.isEmpty())
      banner();
    else
      command(line);
  } else if (c == '\b' || u == 0x7F) {
    // With nothing typed there is no echo, so a backspace can't eat into the prompt. Otherwise the
    // echo steps back, blanks the character and steps back again.
    if (!line_.isEmpty()) {
      line_.chop(1);
      emit output("\b \b");
    }
  } else if (u >= 0x20 && u < 0x7F && line_.size() < kMaxLineChars) {
    line_.append(c);
    emit output(QByteArray(1, c));
  }
  // Line feeds, a stray SUB after the camera and other control bytes are swallowed.
}

void LoggerSession::takeRequestByte(char c) {
  request_.append(c);
  if (request_.size() == 2 && c == kSoh) {
    // SOH SOH A5 EOT is thus still read as a firmware request.
    request_ = QByteArray(1, kSoh); // a false start: the real request begins here
    return;
  }
  if (request_.size() < 3)
    return;
  // Set before request() runs, which may move on to Header or Camera; set afterwards, it would
  // undo that.
  state_ = State::Text;
  const auto code = static_cast<unsigned char>(request_.at(1));
  if (request_.at(2) == kEot &&
      (code == kFirmwareRequest || code == kConfigRequest || code == kCameraRequest)) {
    request(code);
  } else {
    emit log(QStringLiteral("unknown request %1 ignored").arg(QString(request_.toHex(' '))));
  }
}

void LoggerSession::request(unsigned char code) {
  if (code == kCameraRequest) {
    emit log(QStringLiteral("camera pass-through requested"));
    if (options_.nakCamera) {
      reply(false);
      return;
    }
    reply(true);
    state_ = State::Camera;
    camera_.clear();
    return;
  }
  emit log(code == kFirmwareRequest ? QStringLiteral("firmware upgrade requested")
                                    : QStringLiteral("configuration update requested"));
  // The state stays Text here, so whatever the sender sends next is read as console input.
  if (options_.silentRequest) {
    emit log(QStringLiteral("fault: request left unanswered"));
    return;
  }
  if (options_.nakRequest) {
    reply(false);
    return;
  }
  reply(true);
  transferKind_ = code;
  header_.clear();
  state_ = State::Header;
}

void LoggerSession::takeHeaderByte(char c) {
  header_.append(c);
  if (c != '\n') {
    // Tested after the byte is added: byte 1025 without a line feed ends the header, and what
    // follows is read as console input.
    if (header_.size() > kMaxHeaderBytes) {
      emit log(QStringLiteral("header too long"));
      state_ = State::Text;
      reply(false);
    }
    return;
  }
  state_ = State::Text;
  const QByteArray header = header_.trimmed();
  // The last marker counts, so a file name may contain the same text. In
  // FILENAME=a.bin&FILESIZE=20 it is found at 14: the name is the 5 characters from 9, the size
  // starts at 24.
  const qsizetype sizeAt = header.lastIndexOf("&FILESIZE=");
  bool ok = header.startsWith("FILENAME=") && sizeAt >= 9;
  const qint64 size = ok ? header.mid(sizeAt + 10).toLongLong(&ok) : -1;
  // A negative number parses without error, hence the separate test.
  if (!ok || size < 0 || size > kMaxFileBytes) {
    emit log(QStringLiteral("bad header: %1").arg(QString::fromLatin1(header)));
    reply(false);
    return;
  }
  fileName_ = QString::fromUtf8(header.mid(9, sizeAt - 9));
  fileSize_ = size;
  body_.clear();
  body_.reserve(size);
  emit log(QStringLiteral("header: %1, %2 bytes").arg(fileName_).arg(size));
  // An empty file has no body byte to complete it, so it is finished at once. In either case the
  // header gets no reply of its own when it is good; the sender hears back after the file.
  if (size == 0)
    finishFile();
  else
    state_ = State::Body;
}

// Returns the index of the first byte not taken, where receive() carries on. With 90 of 100 bytes
// held, a chunk of 30 gives up 10, and the other 20 are handled as console text.
qsizetype LoggerSession::takeBody(const QByteArray &bytes, qsizetype from) {
  const qsizetype wanted = fileSize_ - body_.size();
  const qsizetype taken = std::min(wanted, bytes.size() - from);
  body_.append(bytes.constData() + from, taken);
  if (body_.size() == fileSize_) {
    state_ = State::Text;
    finishFile();
  }
  return from + taken;
}

void LoggerSession::finishFile() {
  state_ = State::Text;
  // Refused before anything is written to the store.
  if (options_.nakFile) {
    emit log(QStringLiteral("fault: file refused"));
    reply(false);
    return;
  }
  QString where;
  if (!storeFile(where)) {
    emit log(QStringLiteral("cannot store %1").arg(where));
    reply(false);
    return;
  }
  emit log(QStringLiteral("received %1 bytes, %2").arg(body_.size()).arg(where));
  body_.clear();
  // The file is already stored by now; only the answer is missing.
  if (options_.silentFinal) {
    emit log(QStringLiteral("fault: final reply left out"));
    return;
  }
  reply(true);
}

// On success, where describes the outcome for the log. Having no store folder counts as success,
// so the sender still gets its ACK.
bool LoggerSession::storeFile(QString &where) {
  if (options_.storeDir.isEmpty()) {
    where = QStringLiteral("not stored (no --store)");
    return true;
  }
  QDir dir(options_.storeDir);
  if (!dir.mkpath(QStringLiteral(".")))
    return false;
  where = dir.filePath(safeFileName(fileName_));
  // QSaveFile writes to a temporary file and puts it in place on commit(), so a failed write
  // leaves an earlier file of that name as it was.
  QSaveFile file(where);
  if (!file.open(QIODevice::WriteOnly) || file.write(body_) != body_.size())
    return false;
  if (!file.commit())
    return false;
  where = QStringLiteral("stored as ") + where;
  return true;
}

// camera_ holds the command so far; empty means waiting for a 'U', and other bytes but SUB are
// skipped then.
void LoggerSession::takeCameraByte(char c) {
  if (camera_.isEmpty()) {
    // SUB closes the pass-through only between commands. Inside one it is data: a request for
    // packet 26 carries 0x1A.
    if (c == kSub) {
      emit log(QStringLiteral("camera pass-through closed"));
      state_ = State::Text;
    } else if (c == 'U' || c == 'u') {
      camera_.append(c);
    }
    return;
  }
  camera_.append(c);
  if (camera_.size() == 2) {
    const char kind = static_cast<char>(QChar::toUpper(static_cast<char16_t>(c)));
    if (kind != 'H' && kind != 'E') {
      camera_.clear();
      // The byte that spoiled this command may start the next, so U U H is still understood.
      if (c == 'U' || c == 'u')
        camera_.append(c);
    }
    return;
  }
  const char kind = static_cast<char>(QChar::toUpper(static_cast<char16_t>(camera_.at(1))));
  const int need = kind == 'H' ? kTakePictureBytes : kPacketRequestBytes;
  if (camera_.size() < need)
    return;
  const QByteArray command = camera_;
  camera_.clear();
  if (kind == 'H')
    takePicture(command);
  else
    sendPacket(command);
}

// Sets picture_ and payloadBytes_, which sendPacket() then cuts packets from; until a picture is
// taken, packet requests find nothing. Byte 3 of the command picks the picture, bytes 4 and 5 give
// the payload size.
void LoggerSession::takePicture(const QByteArray &command) {
  payloadBytes_ = static_cast<int>(le16(command, 4));
  if (payloadBytes_ == 0)
    payloadBytes_ = kDefaultPayloadBytes;
  picture_ = pictures_->picture(command.at(3));
  if (picture_.isEmpty()) {
    emit log(QStringLiteral("camera: no picture to serve"));
    return;
  }
  const qint64 size = picture_.size();
  // Rounds up: 1000 bytes at 480 per packet make 3 packets.
  const qint64 count = (size + payloadBytes_ - 1) / payloadBytes_;
  emit log(QStringLiteral("camera: picture of %1 bytes in %2 packets").arg(size).arg(count));
  // Bytes 2 and 9 are ours to choose: the resolution code and a closing '#'.
  QByteArray out("UR");
  out.append(command.at(3));
  // The size goes out as two 16-bit halves, low half first: 70000 (0x11170) becomes 70 11 01 00.
  putLe16(out, static_cast<unsigned>(size & 0xFFFF));
  putLe16(out, static_cast<unsigned>((size >> 16) & 0xFFFF));
  putLe16(out, static_cast<unsigned>(std::min<qint64>(count, 0xFFFF)));
  out.append('#');
  emit output(out);
}

void LoggerSession::sendPacket(const QByteArray &command) {
  const int number = static_cast<int>(le16(command, 3));
  if (options_.silentPackets.contains(number)) {
    emit log(QStringLiteral("fault: camera packet %1 left unanswered").arg(number));
    return;
  }
  // Packets count from 1. For a 1000-byte picture at 480, packet 3 starts at 960 and carries the
  // last 40 bytes; packet 4 would start at 1440 and is refused.
  const qint64 offset = static_cast<qint64>(number - 1) * payloadBytes_;
  if (number < 1 || offset >= picture_.size()) {
    emit log(QStringLiteral("camera: no packet %1").arg(number));
    return;
  }
  const QByteArray payload = picture_.mid(offset, payloadBytes_);
  // Five bytes after "UF": a zero, the packet number and the payload length; the two
  // trailing bytes: an 8-bit sum of the payload and '#'.
  QByteArray out("UF");
  out.append('\0');
  putLe16(out, static_cast<unsigned>(number));
  putLe16(out, static_cast<unsigned>(payload.size()));
  out.append(payload);
  unsigned sum = 0;
  for (const char b : payload)
    sum += static_cast<unsigned char>(b);
  // Only the low byte of the sum is sent: FF and 02 add up to 0x101 and give 01.
  out.append(static_cast<char>(sum & 0xFF));
  out.append('#');
  emit output(out);
}

// The words work in both modes, the digits only in the menu. In the menu, an answer is followed by
// the menu text again, so its prompt comes last.
void LoggerSession::command(const QString &line) {
  const QString word = line.toUpper();
  if (word == "SB" || (menu_ && word == "2")) {
    startYmodem(true);
    return;
  }
  if (word == "RB" || (menu_ && word == "3")) {
    startYmodem(false);
    return;
  }
  if (word == "STATUS" || (menu_ && word == "1")) {
    if (options_.silentStatus) {
      emit log(QStringLiteral("fault: STATUS left unanswered"));
      return;
    }
    text(QStringLiteral("Firmware %1 build %2, serial number %3, store %4\r\n")
             .arg(options_.version)
             .arg(options_.build)
             .arg(options_.sn,
                  options_.storeDir.isEmpty() ? QStringLiteral("(none)") : options_.storeDir)
             .toUtf8());
    if (menu_)
      modeText();
    return;
  }
  if (word == "M" || word == "MENU") {
    menu_ = true;
    modeText();
    return;
  }
  if (menu_ && word == "0") {
    menu_ = false;
    text("Leaving the configuration menu\r\n");
    modeText();
    return;
  }
  // A line of a configuration text: the logger takes the setting with a short word.
  static const QRegularExpression setting(QStringLiteral("^[A-Za-z][A-Za-z0-9_.]*=.*$"));
  // The value may be empty, and nothing is kept of the setting; it is only acknowledged.
  if (setting.match(line).hasMatch()) {
    text("OK\r\n");
    if (menu_)
      modeText();
    return;
  }
  text(menu_ ? QByteArray("Unknown choice\r\n")
             : QByteArray("Unknown command, type MENU for the configuration menu\r\n"));
  if (menu_)
    modeText();
}

void LoggerSession::startYmodem(bool loggerSends) {
  // Made on first use and kept for the session's life, so the files stay there while a child works
  // on them.
  if (!scratch_)
    scratch_ = std::make_unique<QTemporaryDir>();
  // Owned locally until it has started; if that fails it is dropped on return and the state stays
  // Text.
  auto child = std::make_unique<YmodemChild>();
  bool started = false;
  if (loggerSends) {
    QStringList files = options_.sendFiles;
    if (files.isEmpty()) {
      // A small measurement log, as a logger would hand out.
      const QString path = scratch_->filePath(QStringLiteral("data.log"));
      QSaveFile file(path);
      if (file.open(QIODevice::WriteOnly)) {
        file.write("time;temperature;humidity\r\n");
        // One row per minute of log time; temperature repeats every 17 rows (18.0 to 19.6),
        // humidity every 23 (40 to 62).
        for (int i = 0; i < 200; ++i)
          file.write(QStringLiteral("%1;%2;%3\r\n")
                         .arg(i * 60)
                         .arg(18.0 + (i % 17) * 0.1, 0, 'f', 1)
                         .arg(40 + i % 23)
                         .toLatin1());
        file.commit();
      }
      files = {path};
    }
    text("YMODEM send: start receiving now\r\n");
    started = child->startSend(files);
  } else {
    const QString folder = options_.storeDir.isEmpty() ? scratch_->path() : options_.storeDir;
    QDir().mkpath(folder);
    text("YMODEM receive: start sending now\r\n");
    started = child->startReceive(folder);
  }
  if (!started) {
    text("YMODEM not available on this logger\r\n");
    return;
  }
  emit log(loggerSends ? QStringLiteral("YMODEM send started")
                       : QStringLiteral("YMODEM receive started"));
  // Passed on directly rather than through text(), so garbling never touches the transfer's bytes.
  connect(child.get(), &YmodemChild::output, this, &LoggerSession::output);
  connect(child.get(), &YmodemChild::finished, this, [this](int exitCode) {
    // The child is still inside its own signal; let it go once control is back.
    if (ymodem_)
      ymodem_.release()->deleteLater();
    state_ = State::Text;
    emit log(QStringLiteral("YMODEM finished, exit %1").arg(exitCode));
    text(exitCode == 0 ? QByteArray("\r\nYMODEM transfer complete\r\n")
                       : QByteArray("\r\nYMODEM transfer failed\r\n"));
    modeText();
  });
  ymodem_ = std::move(child);
  state_ = State::Ymodem;
}

// Noise goes in front of the text, never inside it. The echo and camera answers bypass this and
// stay unaltered.
void LoggerSession::text(const QByteArray &bytes) {
  if (options_.garble)
    emit output(noise() + bytes);
  else
    emit output(bytes);
}

// The answer is framed like a request: SOH, then ACK (06) or NAK (15), then EOT.
void LoggerSession::reply(bool ack) {
  const QByteArray bytes = ack ? QByteArray("\x01\x06\x04", 3) : QByteArray("\x01\x15\x04", 3);
  emit log(ack ? QStringLiteral("-> ACK") : QStringLiteral("-> NAK"));
  text(bytes);
}

void LoggerSession::banner() {
  text("\r\nQRL-250 field data logger\r\n");
  text(QStringLiteral("Logger Version %1 Build %2\r\n")
           .arg(options_.version)
           .arg(options_.build)
           .toUtf8());
  text(QStringLiteral("SN=%1\r\n").arg(options_.sn).toUtf8());
  modeText();
}

// Tells the other end which mode the console is in, so it is sent after a change of mode and at
// the end of the banner.
void LoggerSession::modeText() {
  if (!menu_) {
    text("Running\r\n");
    return;
  }
  // The program recognises the menu by its prompt alone; nothing else here may read
  // like the running-mode text.
  text("\r\nConfiguration menu\r\n");
  text("  1  Show settings\r\n"
       "  2  Send data file (YMODEM)\r\n"
       "  3  Receive file (YMODEM)\r\n"
       "  0  Leave the menu and start logging\r\n");
  text("Select [0]: ");
}

QByteArray LoggerSession::noise() {
  // Nothing that could begin a text or reply the program watches for.
  static const QByteArray kAlphabet("~#%*!?$^+=\xB0\xB1\xB7\xBB\xBF\xA7\x7F");
  QByteArray out;
  // Two to seven bytes. The generator has a fixed seed, so the same sequence of calls gives the
  // same noise in each run.
  const int count = 2 + static_cast<int>(noise_.bounded(6));
  for (int i = 0; i < count; ++i)
    out.append(kAlphabet.at(static_cast<qsizetype>(noise_.bounded(kAlphabet.size()))));
  return out;
}
