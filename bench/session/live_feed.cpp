// The line of the live-line CPU benchmark (bench_live_cpu.sh): one logger-like
// stream at 115200 baud, written at the same moments to two terminals. It runs
// inside xterm, so its standard output is xterm's line; the program's line is a
// pseudo-terminal (a serial port to it) or a loopback TCP connection.
//
//   bench_live_feed (--pty | --tcp) --ready FILE --go FILE --seconds N --save FILE [--readings]
//
// --ready gets the program's line once it can be opened (the pty's path, or the
// TCP port); writing starts when the --go file appears. The whole stream goes
// to --save, for comparison with the program's capture. Once sent, the feeder
// waits to be ended (xterm closing, or a signal). --readings sends lines of
// readings of the same length instead, for the plot's cost.
#include "loggerstream.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pty.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kBytesPerSecond = 11520; // 115200 baud, 8N1
// A UART with a FIFO wakes its reader a few hundred times a second; so does this.
constexpr std::chrono::milliseconds kWriteEvery{5};

bool writeAll(int fd, const char *data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

bool writeText(const char *path, const std::string &text) {
  const std::string partial = std::string(path) + ".part";
  FILE *file = std::fopen(partial.c_str(), "w");
  if (!file)
    return false;
  std::fputs(text.c_str(), file);
  std::fclose(file);
  return std::rename(partial.c_str(), path) == 0;
}

void makeRaw(int fd) {
  termios tio{};
  if (::tcgetattr(fd, &tio) == 0) {
    ::cfmakeraw(&tio);
    ::tcsetattr(fd, TCSANOW, &tio);
  }
}

// The program's line as a pseudo-terminal: we write to the master side.
int openPtyLine(const char *ready) {
  int master = -1, slave = -1;
  char name[256] = {};
  if (::openpty(&master, &slave, name, nullptr, nullptr) != 0)
    return -1;
  makeRaw(slave);
  // Kept open, so the line does not hang up between the program's opens.
  if (!writeText(ready, name))
    return -1;
  return master;
}

// The program's line as a loopback TCP connection it makes to us.
int openTcpLine(const char *ready) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
      ::listen(listener, 1) != 0 || !writeText(ready, std::to_string(ntohs(addr.sin_port))))
    return -1;
  const int peer = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  return peer;
}

// Lines of 78 characters and CR LF like the plain stream's, each a time stamp
// and eight name=value readings, so a plot has work on every line.
std::string makeReadingsStream(size_t size) {
  std::string out;
  char line[128];
  for (int i = 0; out.size() < size; ++i) {
    std::snprintf(line, sizeof line,
                  "2026-12-14 10:%02d:%02d T=%.2f RH=%.1f V=%.3f P=%.1f W=%.1f D=%03d Q=%d",
                  i / 60 % 60, i % 60, 21.5 + (i % 97) / 50.0, 48.0 + (i % 31) / 10.0,
                  12.6 - (i % 50) / 1000.0, 1013.0 + (i % 13) / 10.0, (i % 40) / 10.0, i % 360,
                  i % 100);
    std::string text(line);
    text.resize(78, ' ');
    out += text + "\r\n";
  }
  out.resize(size);
  return out;
}

[[noreturn]] void usage() {
  std::fprintf(stderr, "usage: bench_live_feed (--pty | --tcp) --ready FILE --go FILE "
                       "--seconds N --save FILE [--readings]\n");
  std::exit(2);
}

} // namespace

int main(int argc, char **argv) {
  bool tcp = false, pty = false, readings = false;
  const char *ready = nullptr, *go = nullptr, *save = nullptr;
  double seconds = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--tcp")
      tcp = true;
    else if (arg == "--pty")
      pty = true;
    else if (arg == "--readings")
      readings = true;
    else if (arg == "--ready" && hasValue)
      ready = argv[++i];
    else if (arg == "--go" && hasValue)
      go = argv[++i];
    else if (arg == "--save" && hasValue)
      save = argv[++i];
    else if (arg == "--seconds" && hasValue)
      seconds = std::atof(argv[++i]);
    else
      usage();
  }
  if (tcp == pty || !ready || !go || !save || seconds <= 0)
    usage();

  const size_t bytes = size_t(kBytesPerSecond * seconds);
  const std::string stream =
      readings ? makeReadingsStream(bytes) : makeLoggerStream<std::string>(bytes);
  if (!writeText(save, stream))
    return 1;
  if (::isatty(STDOUT_FILENO))
    makeRaw(STDOUT_FILENO); // xterm gets the bytes as they are, CR LF included
  const int line = tcp ? openTcpLine(ready) : openPtyLine(ready);
  if (line < 0)
    return 1;

  struct stat st {};
  while (::stat(go, &st) != 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));

  const auto start = Clock::now();
  size_t sent = 0;
  for (int tick = 1; sent < stream.size(); ++tick) {
    std::this_thread::sleep_until(start + kWriteEvery * tick);
    const double due =
        std::chrono::duration<double>(Clock::now() - start).count() * kBytesPerSecond;
    const size_t upTo = std::min(stream.size(), size_t(due));
    if (upTo <= sent)
      continue;
    const char *chunk = stream.data() + sent;
    if (!writeAll(line, chunk, upTo - sent) || !writeAll(STDOUT_FILENO, chunk, upTo - sent))
      return 1;
    sent = upTo;
  }
  // Stay until ended: closing now would close xterm while it is measured.
  for (;;)
    ::pause();
}
