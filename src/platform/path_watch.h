// Knowing that what a path names has not changed, without looking at the file: an inotify watch on the
// file and on every folder from the root down to it, and the mount table's change signal. Any event that
// could change what reading the path gives (the file written, truncated, its rights changed; the file
// or any folder of the path created, removed, renamed or replaced; a mount anywhere in this process's
// mount table), a queue overflow or an error means "changed". The kernel queues an event within the
// system call that makes the change, so a check that starts after that call returned sees it.
// One object is used by one thread at a time (callers lock); the descriptors are closed on destruction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "platform/mount_table_signal.h"

namespace varno::platform {

class PathWatch {
 public:
  // Starts watching `path` afresh (the earlier watch ends); read the file only after this returned, so
  // that any change after the read shows. False when the path cannot be watched soundly, and then
  // `unchanged()` stays false: a path that is not absolute or has "." or ".." parts, a symbolic link
  // anywhere in it, a folder or the file on a file system whose other writers the kernel may not report
  // (only ext2-4, XFS, Btrfs, F2FS and tmpfs count), no inotify, or a watch the kernel refuses. A file
  // or a folder of the path that does not exist yet is no failure: its creation is watched.
  bool arm(const std::filesystem::path& path);

  // True when nothing has happened since the last `arm` that succeeded that could change what the path
  // gives; costs one poll when nothing happened. Once false, it stays false until `arm` again (the
  // descriptors are kept for that arm: folders still watched by both are not marked anew).
  bool unchanged();

  // Ends the watch (the descriptors are closed); `unchanged()` is false from here on.
  void disarm();

 private:
  struct Watched {
    int wd;
    std::string name;  // the one entry of that folder that matters; empty for the file itself
  };
  // Reads the queued events; true when one of them concerns the path.
  bool relevant_events();

  bool armed_ = false;
  UniqueFd inotify_;
  MountTableSignal mounts_;
  std::vector<Watched> watched_;
};

}  // namespace varno::platform
