/*
 * Brings about failures that are hard to reach otherwise: a small volume that fills up, no free
 * descriptor, and death in the middle of writing a file. The two classes hold their condition
 * until they are destroyed, and each notes whether it took effect, as a constructor that fails
 * just returns.
 */
#include "support/faults.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace fs = std::filesystem;

namespace varno::testing {

PrivateTmpfs::PrivateTmpfs(const fs::path& at, const std::string& size) : at_(at) {
  fs::create_directories(at);
  if (::unshare(CLONE_NEWNS) != 0) return;
  // Without this, the mount below could spread to the namespace the process came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
  mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
}

PrivateTmpfs::~PrivateTmpfs() {
  if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}

DescriptorsUsedUp::DescriptorsUsedUp() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // Gives the lowest free number, so all below it are in use. With 0 to 4 open it is 5, and a
  // limit of 5 admits no further descriptor.
  const int lowest_free = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
  if (lowest_free < 0) return;
  ::close(lowest_free);
  saved_soft_ = limit.rlim_cur;
  limit.rlim_cur = static_cast<rlim_t>(lowest_free);
  in_force_ = ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

DescriptorsUsedUp::~DescriptorsUsedUp() {
  if (!in_force_) return;
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(saved_soft_);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::uint64_t fill_volume(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return 0;
  std::uint64_t total = 0;
  std::vector<char> block(64 << 10, 'f');
  // Ever smaller writes, down to one byte, so the last part of a page is taken too.
  for (std::size_t size = block.size(); size > 0;) {
    const ssize_t n = ::write(fd, block.data(), size);
    if (n > 0) {
      total += static_cast<std::uint64_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      size /= 2;
    }
  }
  ::close(fd);
  return total;
}

namespace {

// SIGKILL cannot be caught, so the child ends at once, with no destructor or cleanup run.
void kill_self(int) {
  ::kill(::getpid(), SIGKILL);
}

}  // namespace

// Gives -1 when the fork fails, the signal number when a signal ended the child, and otherwise 0,
// also when fn threw.
int run_killed_past_file_size(std::uint64_t limit, const std::function<void()>& fn) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    const rlimit no_core{.rlim_cur = 0, .rlim_max = 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    ::signal(SIGXFSZ, kill_self);
    // A write across the limit is first cut short: with 1000, a write of 1500 bytes stores 1000,
    // and the next one raises the signal.
    const rlimit size{.rlim_cur = static_cast<rlim_t>(limit), .rlim_max = static_cast<rlim_t>(limit)};
    ::setrlimit(RLIMIT_FSIZE, &size);
    // An exception must not leave this block, or the child would go on running the caller's code
    // as a second copy of the test.
    try {
      fn();
    } catch (...) {
    }
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
}

}  // namespace varno::testing
