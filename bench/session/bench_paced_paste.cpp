// A configuration text to a small logger on a slow line: the simulator at
// --baud with --rx-buffer, whose console answers each setting with "OK". A
// plain paste (in pieces under the port's 8 KB, each once the one before has
// left) brings bytes faster than the console, busy echoing and answering,
// takes them: it loses some. "Paste slowly" with a character delay that leaves
// the console time for its answers delivers every byte. Each is timed against
// the line's limit for the text alone (10 bits a byte).
//
//   bench_paced_paste [KB=20] [BAUD=1200] [RXBUF=64] [CHAR_MS=10]
#include "comms/port.h"
#include "console/pacedsender.h"
#include "dialogs/modal.h"
#include "platform/paths.h"
#include "session/childfrm.h"

#include "fakehost.h"
#include "loggersim.h"
#include "sessions.h"

#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

using namespace qrl;

namespace {

QByteArray loadAverage() {
  QFile file("/proc/loadavg");
  if (!file.open(QIODevice::ReadOnly))
    return "unknown";
  return file.readAll().split(' ').mid(0, 3).join(' ');
}

// Settings lines of a logger's configuration, CR LF ended, as a file from the field.
QByteArray configurationText(qsizetype bytes) {
  QByteArray text;
  for (int i = 0; text.size() < bytes; ++i)
    text += "CH" + QByteArray::number(i % 64) + ".P" + QByteArray::number(i / 64) +
            ".NAME=Sensor " + QByteArray::number(i) + "\r\n";
  return text;
}

// What the session's port receives, with the time of the last byte.
struct Recorder : ByteSink {
  QByteArray bytes;
  QElapsedTimer last;
  void receive(QByteArrayView received) override {
    bytes.append(received);
    last.start();
  }
};

struct Result {
  double seconds = 0;
  qsizetype printableSent = 0;
  qsizetype printableEchoed = 0;
  int lines = 0;
  int answeredOk = 0;
};

void waitUntil(const std::function<bool()> &done, int ms) {
  QElapsedTimer clock;
  clock.start();
  while (!done() && clock.elapsed() < ms)
    QApplication::processEvents(QEventLoop::AllEvents, 20);
}

Result run(const QByteArray &text, int baud, int rxBuffer, int charMs, bool paced) {
  QProcess sim;
  const quint16 port = listeningPort(
      launchLoggerSim(sim, {"--listen", "127.0.0.1:0", "--baud", QString::number(baud),
                            "--rx-buffer", QString::number(rxBuffer)}));
  if (port == 0) {
    std::fprintf(stderr, "the simulator did not start\n");
    std::exit(1);
  }
  auto session = createSession(tcpConfig(port));
  Recorder recorder;
  session->ApdComPort->attach(&recorder);
  waitUntil([&] { return recorder.bytes.contains("Running\r\n"); }, 20000);
  const qsizetype bannerBytes = recorder.bytes.size();
  constexpr int kQuietMs = 3000; // the logger has said all it will
  QElapsedTimer clock;
  clock.start();
  if (paced) {
    session->Configuration.setValue("PACECHAR", QByteArray::number(charMs));
    setModalRunner([](QDialog &) { return int(mrOk); });
    QApplication::clipboard()->setText(QString::fromLatin1(text));
    session->PasteSlowlyClick();
    waitUntil([&] { return !session->pacedSender()->running(); }, 3600 * 1000);
  } else {
    // Pieces of whole lines under the buffer's 8 KB, each once the last has left.
    for (qsizetype at = 0; at < text.size();) {
      qsizetype end = text.lastIndexOf('\n', at + TApdWinsockPort::kBufferBytes - 1);
      end = end < at ? text.size() : end + 1;
      waitUntil([&] { return session->ApdComPort->queuedBytes() == 0; }, 600 * 1000);
      QApplication::clipboard()->setText(QString::fromLatin1(text.mid(at, end - at)));
      session->EditPasteItemClick();
      at = end;
    }
  }
  waitUntil([&] { return recorder.last.elapsed() >= kQuietMs; }, 3600 * 1000);
  Result result;
  result.seconds = (clock.elapsed() - recorder.last.elapsed()) / 1000.0;
  session->ApdComPort->detach(&recorder);
  session.reset();
  stopLoggerSim(sim);

  // The echo of what the console kept: printable bytes, each line's end
  // echoed as CR LF and answered.
  const QByteArray said = recorder.bytes.mid(bannerBytes);
  result.answeredOk = int(said.count("\r\nOK\r\n"));
  for (char c : said)
    result.printableEchoed += c >= 0x20 && c < 0x7F;
  result.printableEchoed -= result.answeredOk * 2; // the answers' own "OK"
  // Other answers (a line that lost its "=") are not echo either.
  const QByteArray unknown = "Unknown command, type MENU for the configuration menu";
  result.printableEchoed -= said.count(unknown) * unknown.size();
  for (char c : text)
    result.printableSent += c >= 0x20 && c < 0x7F;
  result.lines = int(text.count('\n'));
  return result;
}

void report(const char *what, const Result &r, double lineLimitSeconds) {
  std::printf("%-34s %8.1f s (%.2fx the line's limit), %d of %d lines taken (OK), "
              "%lld of %lld characters kept, %lld lost\n",
              what, r.seconds, r.seconds / lineLimitSeconds, r.answeredOk, r.lines,
              qint64(r.printableEchoed), qint64(r.printableSent),
              qint64(r.printableSent - r.printableEchoed));
}

} // namespace

int main(int argc, char **argv) {
  qputenv("QT_QPA_PLATFORM",
          qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
  QApplication app(argc, argv);
  QTemporaryDir dir;
  FakeHost host;
  setProgramBase(dir.path() + "/bench");
  qputenv("XDG_CONFIG_HOME", dir.filePath("config").toLocal8Bit());
  if (qEnvironmentVariableIsEmpty("QRL_BUILD_DIR"))
    qputenv("QRL_BUILD_DIR", QCoreApplication::applicationDirPath().toLocal8Bit());
  const QStringList a = app.arguments().mid(1);
  const int kilobytes = a.size() > 0 ? a[0].toInt() : 20;
  const int baud = a.size() > 1 ? a[1].toInt() : 1200;
  const int rxBuffer = a.size() > 2 ? a[2].toInt() : 64;
  const int charMs = a.size() > 3 ? a[3].toInt() : 10;

  const QByteArray text = configurationText(qsizetype(kilobytes) * 1024);
  const double lineLimit = text.size() * 10.0 / baud;
  std::printf("load before: %s\n", loadAverage().constData());
  std::printf("%lld bytes of settings (%lld lines) to a %d-baud logger with a %d-byte console "
              "input; the line carries the text in %.1f s at best\n",
              qint64(text.size()), qint64(text.count('\n')), baud, rxBuffer, lineLimit);
  report("plain paste (pieces under 8 KB):", run(text, baud, rxBuffer, charMs, false), lineLimit);
  const QByteArray paced = "paste slowly, " + QByteArray::number(charMs) + " ms a character:";
  report(paced.constData(), run(text, baud, rxBuffer, charMs, true), lineLimit);
  std::printf("load after:  %s\n", loadAverage().constData());
  return 0;
}
