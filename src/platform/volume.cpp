/*
 * Works out facts about a path's volume by walking up from the path to a folder that exists and
 * asking the kernel about that folder. Free space and volume identity share that walk, and both
 * throw when it finds nothing. The hard-link calls skip it and hand their paths to link(2) as
 * given.
 */
#include "platform/volume.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>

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
  // Folded as text alone, so /a/x/../b becomes /a/b without a look at the disk; the walk then
  // tries /a/b, /a and /.
  p = p.lexically_normal();
  while (true) {
    // An error counts as "not a folder", so a missing component sends the walk one step up.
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
  // Both factors are widened before the product; 1000 blocks of 4096 bytes give 4096000.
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
  // Success sets nothing below, so an error left from an earlier call would look like a failure.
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

}  // namespace varno::platform
