#include "platform/exclusive_copy.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "platform/file_io.h"
#include "platform/fs_support.h"

namespace fs = std::filesystem;

namespace varno::platform {

namespace {

using fs_support::folder_of;

// Copies the rest of `in` to `out` with plain reads and writes; 0 or the failing call's errno.
int copy_by_reads(int in, int out) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    std::error_code ec;
    write_all(out, std::string_view(buf.data(), static_cast<std::size_t>(n)), ec);
    if (ec) return ec.value();
  }
}

// Copies all of `in` to `out`: in the kernel where it can (copy_file_range, which may also share
// blocks), else by reads and writes. 0 or the failing call's errno.
int copy_contents(int in, int out) {
  bool started = false;
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n == 0) return 0;
    if (n > 0) {
      started = true;
      continue;
    }
    if (errno == EINTR) continue;
    const bool unsupported =
        errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM;
    if (started || !unsupported) return errno;
    return copy_by_reads(in, out);
  }
}

// The temporary name of a copy to `destination`: "." and its name, this tag, six random characters.
constexpr std::string_view kPartialCopyTag = ".partial-";

std::string partial_copy_prefix(const fs::path& destination) {
  return "." + destination.filename().string() + std::string(kPartialCopyTag);
}

// The process's file-creation mask, read without changing it (umask(2) can only set it).
mode_t current_umask() {
  if (const auto status = read_whole_file("/proc/self/status", 4096)) {
    const auto at = status->find("\nUmask:");
    if (at != std::string::npos)
      return static_cast<mode_t>(std::strtoul(status->c_str() + at + 7, nullptr, 8));
  }
  return 022;
}

// Gives the complete temporary file `temp` the name `destination` unless something has it already.
// 0 or the errno of the failure (EEXIST when the name is taken).
int publish_without_replacing(const fs::path& temp, const fs::path& destination) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  // A file system without the flag: a second name, then the temporary one goes.
  if (::link(temp.c_str(), destination.c_str()) != 0) return errno;
  ::unlink(temp.c_str());
  return 0;
}

}  // namespace

void remove_abandoned_copies(const fs::path& destination) {
  const std::string prefix = partial_copy_prefix(destination);
  std::error_code ec;
  for (fs::directory_iterator it(folder_of(destination), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string name = path.filename().string();
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {};
    struct stat named {};
    // A copy that is still running holds its lock; one whose process died holds none.
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(path.c_str(), &named) == 0 &&
        named.st_ino == held.st_ino && named.st_dev == held.st_dev) {
      ::unlink(path.c_str());
    }
    ::close(fd);
  }
}

void copy_file_exclusive(const fs::path& source, const fs::path& destination, std::error_code& ec) {
  ec.clear();
  const auto fail = [&ec](int err) { ec.assign(err, std::generic_category()); };
  if (destination.filename().empty()) return fail(EINVAL);
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(errno);
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_in{in};
  struct stat st {};
  if (::fstat(in, &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  {
    // Refused before any byte is copied, as an exclusive create would.
    struct stat there {};
    if (::lstat(destination.c_str(), &there) == 0) return fail(EEXIST);
  }
  remove_abandoned_copies(destination);

  // The copy grows under a temporary name (created exclusively, owner-only rights), locked while its
  // copy runs, so a crash leaves nothing under the destination's name and the next copy can tell the
  // leftover from a copy still running.
  const UniqueFd folder(::open(folder_of(destination).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return fail(errno);
  std::string temp;
  int out = -1;
  for (int attempt = 0; out < 0; ++attempt) {
    if (attempt == 4) return fail(EAGAIN);
    std::string name;
    out = fs_support::create_temporary(folder.get(), partial_copy_prefix(destination), name);
    if (out < 0) return fail(errno);
    temp = (folder_of(destination) / name).string();
    struct stat made {};
    if (::flock(out, LOCK_EX) != 0 || ::fstat(out, &made) != 0) {
      const int e = errno;
      ::unlink(temp.c_str());
      ::close(out);
      return fail(e);
    }
    // Another copy's clean-up took the new name between its creation and the lock: a new name.
    if (made.st_nlink == 0) ::close(std::exchange(out, -1));
  }
  int err = copy_contents(in, out);
  if (err == 0 && ::fsync(out) != 0) err = errno;
  if (err == 0 && ::fchmod(out, st.st_mode & 07777 & ~current_umask()) != 0) err = errno;
  if (err == 0) err = publish_without_replacing(temp, destination);
  if (err != 0) ::unlink(temp.c_str());
  // The lock goes with the descriptor, once the temporary name is gone (the data is on disk already).
  ::close(out);
  if (err != 0) return fail(err);
  const int dir = ::open(folder_of(destination).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace varno::platform
