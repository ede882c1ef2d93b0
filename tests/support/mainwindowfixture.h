#pragma once

#include "main/mainfrm.h"
#include "session/childfrm.h"

#include "fakelogger.h"
#include "scriptedprompts.h"
#include "sessionconfigs.h"
#include "testenv.h"
#include "testfiles.h"

#include <QTest>

#include <functional>
#include <memory>

// A base for tests of the main window with one session on a logger the test
// plays: a private environment, scripted boxes, the logger, the window and its
// session. init() calls setUpWindow(), cleanup() tearDownWindow().
class MainWindowFixture : public QObject {
protected:
  std::unique_ptr<TestEnvironment> env;
  ScriptedPrompts *prompts = nullptr;
  std::unique_ptr<FakeLogger> logger;
  std::unique_ptr<qrl::TMainFrm> frame;
  qrl::TChildFrm *session = nullptr;

  void setUpWindow() {
    env = std::make_unique<TestEnvironment>();
    prompts = ScriptedPrompts::install();
    logger = std::make_unique<FakeLogger>();
  }
  void tearDownWindow() {
    frame.reset();
    session = nullptr;
    logger.reset();
    env.reset();
  }

  // The window opened on session file `name` (the link to the logger, then
  // `extra`), the connection taken; `beforeShow` may set the window up first.
  void openLinkedSession(const QString &name, const QByteArray &extra = {},
                         const std::function<void()> &beforeShow = {}) {
    writeFile(env->path(name), tcpConfig(logger->port()) + extra);
    frame = std::make_unique<qrl::TMainFrm>(QStringList{env->path(name)});
    if (beforeShow)
      beforeShow();
    frame->show();
    QTRY_COMPARE(frame->sessions().size(), 1);
    session = frame->sessions().at(0);
    QVERIFY(logger->accept());
  }
};
