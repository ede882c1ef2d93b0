/*
 * Talks to /dev/tty instead of standard input and output, so the prompt still works when those are
 * redirected. The terminal's saved state sits in globals while echo is off, because a signal
 * handler takes no arguments of its own.
 */
#include "fleet/terminalpassword.h"

#include <csignal>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace qrl {
namespace {

int g_tty = -1;
termios g_saved{};

// Ctrl+C at the prompt must not leave the terminal without echo.
void restoreAndDie(int signal) {
  ::tcsetattr(g_tty, TCSAFLUSH, &g_saved);
  ::signal(signal, SIG_DFL);
  ::raise(signal);
}

} // namespace

std::optional<QByteArray> askPasswordOnTerminal(const QString &prompt) {
  const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0)
    return std::nullopt;
  termios saved{};
  if (::tcgetattr(tty, &saved) != 0) {
    ::close(tty);
    return std::nullopt;
  }
  // Both globals are set before the handlers go in, since a signal may arrive right after and
  // restores from them.
  g_tty = tty;
  g_saved = saved;
  auto oldInt = ::signal(SIGINT, restoreAndDie);
  auto oldTerm = ::signal(SIGTERM, restoreAndDie);
  termios quiet = saved;
  quiet.c_lflag &= ~tcflag_t(ECHO);
  // With ECHO off, ECHONL still shows the newline of the Enter key, so later output starts on a
  // fresh line.
  quiet.c_lflag |= ECHONL;
  ::tcsetattr(tty, TCSAFLUSH, &quiet);

  const QByteArray text = prompt.toLocal8Bit();
  [[maybe_unused]] auto written = ::write(tty, text.constData(), size_t(text.size()));
  QByteArray password;
  char c = 0;
  // End of input or a read error ends the loop too, and what was typed so far is returned.
  while (::read(tty, &c, 1) == 1 && c != '\n' && c != '\r')
    password.append(c);

  ::tcsetattr(tty, TCSAFLUSH, &saved);
  ::signal(SIGINT, oldInt);
  ::signal(SIGTERM, oldTerm);
  ::close(tty);
  g_tty = -1;
  return password;
}

} // namespace qrl
