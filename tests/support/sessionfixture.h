#pragma once

#include "session/childfrm.h"

#include "fakehost.h"
#include "fakelogger.h"
#include "loggersim.h"
#include "scriptedprompts.h"
#include "sessions.h"
#include "testenv.h"

#include <QProcess>
#include <QSize>
#include <QTest>

#include <memory>

// A base for tests of one session window on its own: a private environment,
// scripted boxes, a host standing in for the main window, and the session's
// logger, either the simulator or one the test plays. init() calls
// setUpSession(), cleanup() tearDownSession().
class SessionFixture : public QObject {
protected:
  std::unique_ptr<TestEnvironment> env;
  ScriptedPrompts *prompts = nullptr;
  std::unique_ptr<FakeHost> host;
  QProcess sim;
  std::unique_ptr<FakeLogger> logger;
  std::unique_ptr<qrl::TChildFrm> session;

  void setUpSession() {
    env = std::make_unique<TestEnvironment>();
    prompts = ScriptedPrompts::install();
    host = std::make_unique<FakeHost>();
  }
  void tearDownSession() {
    session.reset();
    logger.reset();
    if (sim.state() != QProcess::NotRunning)
      stopLoggerSim(sim);
    host.reset();
    env.reset();
  }

  // A relay session to the simulator, started with `extra` options, linked.
  void linkToSimulator(const QStringList &extra = {}, QSize size = {}) {
    const quint16 port = startLoggerSim(sim, extra);
    QVERIFY(port != 0);
    session = createSession(simRelayConfig(port), size);
    QTRY_VERIFY_WITH_TIMEOUT(session->LinkEstablished, 10000);
  }
  // A direct TCP session to a logger the test plays, the connection taken.
  void connectToFakeLogger(QSize size = {}) {
    logger = std::make_unique<FakeLogger>();
    session = createSession(tcpConfig(logger->port()), size);
    QVERIFY(logger->accept());
  }
};
