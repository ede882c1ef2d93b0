#pragma once

#include "session/childfrm.h"

#include "testenv.h"
#include "testfiles.h"

#include <QDir>
#include <QSize>

#include <memory>

// Session set-up shared by the tests: configuration texts and session windows
// made from them.

// A direct TCP session to `port` on loopback.
inline QByteArray tcpConfig(quint16 port) {
  return "TYPE=TCP\r\nSERVER=127.0.0.1\r\nTCPPORT=" + QByteArray::number(port) + "\r\n";
}

// A relay session to the simulator of loggersim.h on `port`, logging in to
// logger 4711 as "op" with `password`.
inline QByteArray simRelayConfig(quint16 port, const QByteArray &password = "pw") {
  return tcpConfig(port) + "SN=4711\r\nUSR=op\r\nPSW=" + password + "\r\n";
}

inline qrl::Configuration configFromText(const QByteArray &text) {
  qrl::Configuration result;
  result.setText(text);
  return result;
}

// A session window on `config`, sized `size` when given, its link opening.
inline std::unique_ptr<qrl::TChildFrm> createSession(const QByteArray &config, QSize size = {}) {
  auto session = std::make_unique<qrl::TChildFrm>(nullptr, configFromText(config));
  if (size.isValid())
    session->resize(size);
  session->FormCreate();
  return session;
}

// A session window opened from the session file "s.zvc" holding `config`.
inline std::unique_ptr<qrl::TChildFrm> createSessionFromFile(const TestEnvironment &env,
                                                             const QByteArray &config) {
  writeFile(env.path("s.zvc"), config);
  auto session = std::make_unique<qrl::TChildFrm>(nullptr, env.path("s.zvc"));
  session->FormCreate();
  return session;
}
