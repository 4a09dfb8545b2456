/*
 * Raises the soft limit on descriptors to the hard one, which needs no privilege.
 */
#include "platform/open_files_limit.h"

#include <sys/resource.h>

#include <cerrno>

namespace varno::platform {

OpenFilesLimit raise_open_files_limit() {
  OpenFilesLimit out;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    out.error = errno;
    return out;
  }
  // Set before the raise, so a failed setrlimit still reports the limit in force.
  out.in_force = limit.rlim_cur;
  if (limit.rlim_cur == limit.rlim_max) return out;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    out.error = errno;
    return out;
  }
  out.in_force = limit.rlim_cur;
  return out;
}

}  // namespace varno::platform
