#pragma once

#include "simoptions.h"

#include <QByteArray>
#include <QString>

// The relay server's door: it reads the link command, checks the wanted logger and the
// credentials, and says whether the link may be joined.
class RelayGate {
public:
  enum class Verdict { NeedMore, Linked, Refused };

  explicit RelayGate(const SimOptions &options) : options_(options) {}

  // Bytes after the link command's CR come back in rest; they belong to the logger.
  Verdict take(const QByteArray &bytes, QByteArray &rest);

  // The link command with the password blanked out, for the log.
  QString shownCommand() const { return shown_; }
  QString refusal() const { return refusal_; }

private:
  const SimOptions &options_;
  QByteArray line_;
  QString shown_;
  QString refusal_;
};
