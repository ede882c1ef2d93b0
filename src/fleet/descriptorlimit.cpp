/*
 * Works out how many links can be open together under the process's descriptor limit, and tells a
 * caller whose open failed whether descriptors had run out.
 */
#include "fleet/descriptorlimit.h"

#include <algorithm>
#include <cerrno>

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace qrl {
namespace {

// The report, the firmware or configuration file, a session file, and what
// the libraries open on the way.
constexpr int kReserveDescriptors = 16;

int openDescriptors() {
  DIR *dir = ::opendir("/proc/self/fd");
  if (!dir)
    return 3; // the standard streams
  int count = 0;
  while (const dirent *entry = ::readdir(dir))
    count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count - 1; // the folder's own
}

} // namespace

int linksWithinDescriptorLimit(int asked, int descriptorsPerLink, QString &notice) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return asked;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // If the raise is refused, the sum below goes on with the old soft limit.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
      limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY)
    return asked;
  // With a limit of 1024, 10 descriptors open and 2 per link, (1024 - 10 - 16) / 2 gives room for
  // 499 links. The cast to a signed type lets a very low limit come out negative instead of
  // wrapping to a huge number.
  const long long room =
      (static_cast<long long>(limit.rlim_cur) - openDescriptors() - kReserveDescriptors) /
      std::max(1, descriptorsPerLink);
  if (room >= asked)
    return asked;
  const int fit = int(std::max(1LL, room));
  notice = QStringLiteral("%1 links at once need more open files than the limit of %2 allows: "
                          "%3 at once, the rest wait their turn")
               .arg(asked)
               .arg(static_cast<qulonglong>(limit.rlim_cur))
               .arg(fit);
  return fit;
}

bool descriptorsExhausted() {
  const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (probe >= 0) {
    ::close(probe);
    return false;
  }
  // EMFILE is the limit of this process, ENFILE that of the whole system.
  return errno == EMFILE || errno == ENFILE;
}

} // namespace qrl
