#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace qrl {

// Asks for a password on the controlling terminal with echo off, so it never
// shows on the screen, in the shell history or in the process list. Empty
// when there is no terminal to ask on.
std::optional<QByteArray> askPasswordOnTerminal(const QString &prompt);

} // namespace qrl
