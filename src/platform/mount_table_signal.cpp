/*
 * Keeps a descriptor of the mount table and asks it, with a poll that does not wait, whether the
 * table changed.
 */
#include "platform/mount_table_signal.h"

#include <fcntl.h>
#include <poll.h>

namespace varno::platform {

bool MountTableSignal::open() {
  fd_.reset(::open("/proc/self/mounts", O_RDONLY | O_CLOEXEC));
  return fd_.valid();
}

bool MountTableSignal::changed() {
  if (!fd_.valid()) return true;
  pollfd p{fd_.get(), POLLPRI, 0};
  if (::poll(&p, 1, 0) < 0) return true;
  return fired(p.revents);
}

}  // namespace varno::platform
