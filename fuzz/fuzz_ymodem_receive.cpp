// The YMODEM receiver fed arbitrary bytes from a sender that may flood, lie or
// stop, on a fake clock. Besides raw bytes the input can ask for well-formed
// frames (a CRC the fuzzer would rarely guess), the passing of the current
// wait, and a cancel. After each input the engine must have ended or still be
// waiting for something, and nothing may exist outside the destination folder
// but the folder itself (ASan and UBSan watch the rest).
#include "ymodem/ymodemengine.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>

using namespace qrl;

namespace {

QString g_root;
QString g_folder;

QByteArray frame(quint8 number, const std::vector<uint8_t> &data, bool longBlock, bool corrupt) {
  const int size = longBlock ? 1024 : 128;
  QByteArray block(reinterpret_cast<const char *>(data.data()), qsizetype(data.size()));
  block = block.left(size);
  block.append(QByteArray(size - block.size(), '\0'));
  QByteArray out;
  out.append(longBlock ? '\x02' : '\x01');
  out.append(char(number));
  out.append(char(~number));
  out.append(block);
  const quint16 crc = ymodemCrc(block.constData(), size);
  out.append(char((crc >> 8) ^ (corrupt ? 0x55 : 0)));
  out.append(char(crc & 0xFF));
  return out;
}

void check(bool condition, const char *what) {
  if (!condition) {
    std::fprintf(stderr, "broken: %s\n", what);
    std::abort();
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  char pattern[] = "/tmp/fuzz_ymodem_XXXXXX";
  g_root = QString::fromLocal8Bit(mkdtemp(pattern));
  g_folder = g_root + QStringLiteral("/in");
  QDir().mkpath(g_folder);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider input(data, size);
  YmodemEngine engine;
  int finishes = 0;
  QObject::connect(&engine, &YmodemEngine::protocolFinish, [&](int) { ++finishes; });
  engine.startReceive(g_folder);
  while (input.remaining_bytes() > 0 && engine.inProgress()) {
    const uint8_t op = input.ConsumeIntegral<uint8_t>();
    if (op == 0) {
      engine.timeout();
    } else if (op == 1) {
      engine.cancel();
    } else if (op < 0x80) {
      const std::string bytes = input.ConsumeBytesAsString(op);
      engine.receive(QByteArrayView(bytes.data(), qsizetype(bytes.size())));
    } else {
      const quint8 number = input.ConsumeIntegral<uint8_t>();
      const size_t length = size_t(input.ConsumeIntegral<uint8_t>()) * 4;
      const std::vector<uint8_t> payload = input.ConsumeBytes<uint8_t>(length);
      engine.receive(frame(number, payload, op & 1, op & 2));
    }
  }
  // A transfer still running ends as a dropped link would end it.
  engine.linkLost();
  check(!engine.inProgress(), "engine still running after the link went");
  check(finishes == 1, "not exactly one end");
  const QStringList outside =
      QDir(g_root).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
  check(outside == QStringList{QStringLiteral("in")}, "something written beside the folder");
  QDir folder(g_folder);
  for (const QFileInfo &entry : folder.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot |
                                                     QDir::Hidden | QDir::System)) {
    check(entry.isFile() && !entry.isSymLink(), "something other than a file in the folder");
    check(entry.fileName() == entry.fileName().toUpper(), "a name not in upper case");
    QFile::remove(entry.filePath());
  }
  return 0;
}
