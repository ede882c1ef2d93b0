#pragma once

#include "session/childfrm.h"

#include "sessionconfigs.h"
#include "testenv.h"
#include "testfiles.h"

#include <QDir>
#include <QSize>

#include <memory>

// Session windows made from the configuration texts of sessionconfigs.h.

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
