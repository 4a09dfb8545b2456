#include "platform/contained_path.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace varno::platform {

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
