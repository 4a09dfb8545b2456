// Test support: faults brought about for real. A small tmpfs mounted where only this thread and the
// threads and processes it starts afterwards see it (a private mount namespace; needs root), to fill a
// volume for real; a full table of descriptors; and a child process that runs a function and is killed
// with SIGKILL the moment any file it writes would grow past a size, as a crash in the middle of writing
// would.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace varno::testing {

class PrivateTmpfs {
 public:
  // Mounts a tmpfs of `size` (mount's form, e.g. "256k") at `at`, creating the folder. Call it before
  // the threads that must see the mount are started: threads started earlier keep the old view.
  PrivateTmpfs(const std::filesystem::path& at, const std::string& size);
  ~PrivateTmpfs();
  PrivateTmpfs(const PrivateTmpfs&) = delete;
  PrivateTmpfs& operator=(const PrivateTmpfs&) = delete;

  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

// Every descriptor of this process taken while the object lives: the soft limit of open files becomes
// the lowest free descriptor number, so no thread of the process gets a new one (EMFILE), while those
// already open work on. The limit is restored when it goes. Children started meanwhile inherit it.
class DescriptorsUsedUp {
 public:
  DescriptorsUsedUp();
  ~DescriptorsUsedUp();
  DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
  DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

  // Whether the limit was lowered.
  bool in_force() const { return in_force_; }

 private:
  std::uint64_t saved_soft_ = 0;
  bool in_force_ = false;
};

// Writes `path` until its volume refuses another byte; the bytes written.
std::uint64_t fill_volume(const std::filesystem::path& path);

// Runs `fn` in a forked child whose writes may make no file larger than `limit` bytes; the write that
// would gets the child killed with SIGKILL before it returns. The signal that ended the child, or 0
// when it ended by itself.
int run_killed_past_file_size(std::uint64_t limit, const std::function<void()>& fn);

}  // namespace varno::testing
