#pragma once

#include "platform/paths.h"
#include "platform/ticks.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtGlobal>

// A private world for one test: XDG folders and the program's own folder in a
// temporary directory, and a short tick so protocol waits run fast.
class TestEnvironment {
public:
  QTemporaryDir root;

  TestEnvironment() {
    qputenv("XDG_CONFIG_HOME", path("config").toLocal8Bit());
    qputenv("XDG_DATA_HOME", path("data").toLocal8Bit());
    qputenv("QRL_NO_MIME_CACHE", "1");
    qputenv("XDG_RUNTIME_DIR", path("runtime").toLocal8Bit());
    qrl::setProgramBase(path("bin/qrl-terminal"));
    QDir().mkpath(path("bin"));
    QDir().mkpath(path("runtime"));
    qrl::setTickLength(std::chrono::milliseconds{5});
  }

  QString path(const QString &relative) const { return root.filePath(relative); }
};
