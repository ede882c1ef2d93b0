// The configuration list: whatever a file holds, load, save and reload keep
// its lines; values set between load and save read back as set.
#include "config/configuration.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>

namespace {

QTemporaryDir *g_dir = nullptr;

void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "configuration: %s\n", what);
    std::abort();
  }
}

QByteArray bytes(const std::string &s) { return QByteArray(s.data(), qsizetype(s.size())); }

// A key or value as a settings dialog stores it: one line, no NUL.
QByteArray oneLine(QByteArray text, bool key) {
  text.replace('\r', ' ').replace('\n', ' ').replace('\0', ' ');
  if (key)
    text.replace('=', '_');
  return text;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_dir = new QTemporaryDir(QDir::tempPath() + QStringLiteral("/qrl-fuzz-XXXXXX"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FuzzedDataProvider in(data, size);
  const QString first = g_dir->filePath(QStringLiteral("first.zvc"));
  const QString second = g_dir->filePath(QStringLiteral("second.zvc"));
  {
    QFile file(first);
    check(file.open(QIODevice::WriteOnly | QIODevice::Truncate), "cannot write the input");
    file.write(bytes(in.ConsumeRandomLengthString(4096)));
  }
  qrl::Configuration config;
  check(config.loadFromFile(first), "load failed");

  // The in-memory text round trip is the file's format.
  qrl::Configuration copy;
  copy.setText(config.text());
  check(copy.lines() == config.lines(), "text() does not read back");

  while (in.remaining_bytes() > 0) {
    const QByteArray key = oneLine(bytes(in.ConsumeRandomLengthString(16)), true);
    const QByteArray value = oneLine(bytes(in.ConsumeRandomLengthString(32)), false);
    if (key.isEmpty())
      continue;
    const qsizetype before = config.lines().size();
    config.setValue(key, value);
    // An empty value deletes the first matching line; a later duplicate may show then.
    if (value.isEmpty())
      check(config.lines().size() >= before - 1, "a delete removed more than one line");
    else
      check(config.value(key) == value, "a value set does not read back");
  }

  config.saveToFile(second);
  qrl::Configuration reloaded;
  check(reloaded.loadFromFile(second), "reload failed");
  check(reloaded.lines() == config.lines(), "save and reload changed the lines");
  return 0;
}
