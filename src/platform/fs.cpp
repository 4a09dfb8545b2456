#include "platform/fs.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/os_error.h"

namespace fs = std::filesystem;

namespace varno::platform {

namespace {

fs::path existing_folder_or_throw(const fs::path& path, std::string_view what) {
  auto folder = nearest_existing_folder(path);
  if (!folder) throw Error(std::string(what) + " of " + path.string() + ": no existing folder on the way");
  return *folder;
}

}  // namespace

std::optional<fs::path> nearest_existing_folder(const fs::path& path) {
  std::error_code ec;
  fs::path p = path.empty() ? fs::current_path(ec) : fs::absolute(path, ec);
  if (ec) return std::nullopt;
  p = p.lexically_normal();
  while (true) {
    if (fs::is_directory(p, ec)) return p;
    if (!p.has_relative_path()) return std::nullopt;  // the root itself is not a folder
    auto parent = p.parent_path();
    if (parent == p) return std::nullopt;
    p = std::move(parent);
  }
}

uint64_t available_space(const fs::path& path) {
  const auto folder = existing_folder_or_throw(path, "free space");
  struct statvfs v {};
  if (::statvfs(folder.c_str(), &v) != 0) {
    throw Error("free space of " + folder.string() + ": " + system_text(errno));
  }
  return static_cast<uint64_t>(v.f_bavail) * static_cast<uint64_t>(v.f_frsize);
}

bool same_volume(const fs::path& a, const fs::path& b) {
  auto device = [](const fs::path& p) {
    const auto folder = existing_folder_or_throw(p, "volume");
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0)
      throw Error("volume of " + folder.string() + ": " + system_text(errno));
    return st.st_dev;
  };
  return device(a) == device(b);
}

void hard_link(const fs::path& existing, const fs::path& link_path, std::error_code& ec) {
  ec.clear();
  if (::link(existing.c_str(), link_path.c_str()) != 0) ec = std::error_code(errno, std::system_category());
}

void hard_link(const fs::path& existing, const fs::path& link_path) {
  std::error_code ec;
  hard_link(existing, link_path, ec);
  if (ec) {
    throw Error("hard link " + link_path.string() + " to " + existing.string() + ": " +
                system_text(ec.value()));
  }
}

std::optional<std::string> read_whole_file(const fs::path& path, std::size_t limit,
                                           std::optional<std::size_t> expected_size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_on_exit{fd};
  // Read straight into the text, first with room for the whole file and a byte more, so a file of the
  // size expected takes one read and the read that finds its end; a file without a size (as in /proc)
  // is read 16 KiB at a time.
  constexpr std::size_t kChunk = 16384;
  std::size_t room = kChunk;
  struct stat st {};
  if (expected_size) {
    room = *expected_size + 1;
  } else if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    room = static_cast<std::size_t>(st.st_size) + 1;
  }
  std::string text;
  while (text.size() < limit) {
    const std::size_t at = text.size();
    const std::size_t want = std::min(limit - at, at < room ? room - at : kChunk);
    text.resize(at + want);
    const ssize_t n = ::read(fd, text.data() + at, want);
    text.resize(at + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
  }
  return text;
}

void write_file_atomically(const fs::path& target, std::string_view content) {
  if (target.filename().empty()) {
    throw Error("write " + target.string() + ": no file name: " + system_text(EINVAL));
  }
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  const UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    throw Error("write " + target.string() + ": create temporary file: " + system_text(errno));
  }
  write_file_atomically_at(dir.get(), target.filename().native(), target, content);
}

namespace {

// Creates "<prefix>XXXXXX<suffix>" in `folder` exclusively with rights 0600 (as mkstemp does, relative
// to the descriptor, through no link), open for writing; the descriptor (its name in `temp`), or -1 with
// errno set.
int create_temporary(int folder, std::string_view prefix, std::string& temp, std::string_view suffix = {}) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
    temp = std::string(prefix);
    for (unsigned char r : random) temp.push_back(kLetters[r % (sizeof kLetters - 1)]);
    temp += suffix;
    const int fd = ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

void write_file_atomically_at(int folder, std::string_view name, const fs::path& shown,
                              std::string_view content) {
  const auto fail = [&](std::string_view step, int err) {
    throw Error("write " + shown.string() + ": " + std::string(step) + ": " + system_text(err));
  };
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    fail("no file name", EINVAL);
  }
  std::string temp;
  const int fd = create_temporary(folder, "." + std::string(name) + ".tmp-", temp);
  if (fd < 0) fail("create temporary file", errno);

  struct Cleanup {
    int fd;
    int folder;
    const std::string& name;
    bool done = false;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!done) ::unlinkat(folder, name.c_str(), 0);
    }
  } cleanup{fd, folder, temp};

  for (size_t written = 0; written < content.size();) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", errno);
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) fail("flush", errno);
  cleanup.fd = -1;
  if (::close(fd) != 0) fail("close", errno);
  if (::renameat(folder, temp.c_str(), folder, std::string(name).c_str()) != 0) fail("rename", errno);
  cleanup.done = true;
  // Make the rename itself durable; a failure here loses nothing already visible.
  const int dir = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

TemporaryFile TemporaryFile::create(const fs::path& folder, std::string_view prefix, std::string_view suffix,
                                    std::error_code& ec) {
  ec.clear();
  TemporaryFile file;
  const UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string name;
  if (dir.valid()) file.fd_.reset(create_temporary(dir.get(), prefix, name, suffix));
  if (!file.fd_.valid()) {
    ec.assign(errno != 0 ? errno : EIO, std::generic_category());
    return file;
  }
  file.path_ = folder / name;
  return file;
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, fs::path())) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    remove();
    fd_ = std::move(other.fd_);
    path_ = std::exchange(other.path_, fs::path());
  }
  return *this;
}

TemporaryFile::~TemporaryFile() {
  remove();
}

void TemporaryFile::remove() {
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

void TemporaryFile::replace_content(std::string_view bytes, std::error_code& ec) {
  ec.clear();
  if (!fd_.valid()) return ec.assign(EBADF, std::generic_category());
  if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0) {
    return ec.assign(errno, std::generic_category());
  }
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ec.assign(errno, std::generic_category());
    if (n == 0) return ec.assign(EIO, std::generic_category());
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

namespace {

// The parts of a path of plain names, or EINVAL for an absolute path, "." or "..".
bool plain_parts(const fs::path& relative, std::vector<std::string>& parts, std::error_code& ec) {
  if (relative.has_root_path()) {
    ec.assign(EINVAL, std::generic_category());
    return false;
  }
  for (const auto& part : relative) {
    if (part.empty()) continue;  // a trailing separator
    if (part == "." || part == "..") {
      ec.assign(EINVAL, std::generic_category());
      return false;
    }
    parts.push_back(part.native());
  }
  return true;
}

}  // namespace

UniqueFd open_below_by_components(int folder, const fs::path& relative, int flags, std::error_code& ec) {
  ec.clear();
  std::vector<std::string> parts;
  if (!plain_parts(relative, parts, ec)) return {};
  if (parts.empty()) {
    UniqueFd fd(::openat(folder, ".", flags | O_CLOEXEC));
    if (!fd.valid()) ec.assign(errno, std::generic_category());
    return fd;
  }
  UniqueFd held;
  int at = folder;
  for (size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // A folder on the way is opened as a place only (search rights suffice), never through a link.
    const int part_flags =
        last ? flags | O_NOFOLLOW | O_CLOEXEC : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd next(::openat(at, parts[i].c_str(), part_flags));
    if (!next.valid()) {
      ec.assign(errno, std::generic_category());
      return {};
    }
    held = std::move(next);
    at = held.get();
  }
  // With O_PATH, O_NOFOLLOW gives a final link itself rather than failing; it is refused as openat2 does.
  if ((flags & O_PATH) != 0) {
    struct stat st {};
    if (::fstat(held.get(), &st) != 0) {
      ec.assign(errno, std::generic_category());
      return {};
    }
    if (S_ISLNK(st.st_mode)) {
      ec.assign(ELOOP, std::generic_category());
      return {};
    }
  }
  return held;
}

UniqueFd open_below(int folder, const fs::path& relative, int flags, std::error_code& ec) {
  ec.clear();
  std::vector<std::string> parts;
  if (!plain_parts(relative, parts, ec)) return {};
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const char* path = parts.empty() ? "." : relative.c_str();
  // EAGAIN: a rename elsewhere raced the walk and the kernel could not vouch for it; try again a while.
  for (int attempt = 0; attempt < 64; ++attempt) {
    const long fd = ::syscall(SYS_openat2, folder, path, &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno == EINTR || errno == EAGAIN) continue;
    // No openat2 here, or a filter refuses it (a real EPERM comes back from the walk as well).
    if (errno == ENOSYS || errno == EPERM) return open_below_by_components(folder, relative, flags, ec);
    break;
  }
  ec.assign(errno, std::generic_category());
  return {};
}

namespace {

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
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out, buf.data() + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += w;
    }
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

fs::path folder_of(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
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
    out = create_temporary(folder.get(), partial_copy_prefix(destination), name);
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

bool is_within(const fs::path& folder, const fs::path& path) {
  auto f = folder.begin();
  auto p = path.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

std::optional<fs::path> path_inside(const fs::path& folder, std::string_view relative) {
  if (relative.empty() || relative.find('\0') != std::string_view::npos) return std::nullopt;
  const fs::path rel(relative);
  if (rel.is_absolute() || rel.has_root_path()) return std::nullopt;
  for (const auto& part : rel) {
    if (part == "..") return std::nullopt;
  }
  const fs::path normal = rel.lexically_normal();
  if (normal.empty() || normal == ".") return std::nullopt;
  const fs::path joined = folder / normal;

  std::error_code ec;
  if (fs::is_directory(folder, ec)) {
    const auto base = fs::canonical(folder, ec);
    if (ec) return std::nullopt;
    const auto resolved = fs::weakly_canonical(joined, ec);
    if (ec) return std::nullopt;
    if (!is_within(base, resolved) || resolved == base) return std::nullopt;
  }
  return joined;
}

}  // namespace varno::platform
