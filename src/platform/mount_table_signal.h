// The kernel's word that this process's mount table changed: a kept descriptor of /proc/self/mounts
// polls readable with POLLPRI once after each change (a mount, an unmount, a remount anywhere in the
// process's mount namespace). A change counts from the descriptor's open, so open it before reading
// what the table decides. One object is used by one thread at a time (callers lock).
#pragma once

#include "base/unique_fd.h"

namespace varno::platform {

class MountTableSignal {
 public:
  // Opens the descriptor anew; false when /proc/self/mounts cannot be opened.
  bool open();
  bool valid() const { return fd_.valid(); }
  // True when the table changed since the open or since the call that last returned true, and when
  // the signal cannot be asked (no descriptor, a failed poll): then nothing is known.
  bool changed();
  // The descriptor, for a caller that polls it (POLLPRI only) beside others; `fired` reads that poll's
  // answer: the signal, or an error or hang-up, which leave nothing known either.
  int fd() const { return fd_.get(); }
  static bool fired(short revents) { return revents != 0; }

 private:
  UniqueFd fd_;
};

}  // namespace varno::platform
