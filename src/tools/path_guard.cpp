/*
 * Turns a path given by the model into a canonical one inside the workspace folder, or into a
 * refusal text. The folder is canonicalised and opened first; the path is then joined to it as
 * text, resolved through the file system, compared with the root and finally rewritten relative to
 * it. Descriptor and relative path travel together in the result, so a later open starts from that
 * same folder instead of looking its name up again.
 */
#include "tools/path_guard.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/contained_path.h"
#include "platform/os_error.h"

namespace fs = std::filesystem;

namespace varno {

using platform::is_within;
using platform::os_error_text;

namespace {

constexpr const char* kEscapes = "path escapes the attached workspace folder";

// `base` (absolute, canonical) joined with the relative text, `.` dropped and `..` removing the
// component before it, never above the root.
fs::path join_lexically(const fs::path& base, std::string_view relative) {
  // With base /w/a, `x/../b` gives /w/a/b but `../../../b` gives /b: the result may lie outside
  // the base, so the caller must still test it. As `..` is taken as text, `link/..` means the
  // folder holding the link, not the parent of its target.
  std::vector<std::string> parts;
  for (const auto& p : base.relative_path()) parts.push_back(p.string());
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view part = relative.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  fs::path out = base.root_path();
  for (const auto& p : parts) out /= p;
  return out;
}

// `path` (canonical, inside `root`) below `root`: its components after the root's, none for the root.
fs::path below(const fs::path& root, const fs::path& path) {
  fs::path out = path.lexically_relative(root);
  return out == "." ? fs::path() : out;
}

// The answer of `resolve_workspace_path` below the canonical workspace folder `root`.
std::variant<fs::path, PathRefusal> resolve_below(const fs::path& root, std::string_view path,
                                                  bool for_write) {
  std::error_code ec;
  if (!path.empty() && path.front() == '/') {
    return PathRefusal{"absolute paths are not allowed; use a path relative to the workspace"};
  }
  // System calls stop at a NUL, so they would act on a shorter path than the one given.
  if (path.find('\0') != std::string_view::npos) return PathRefusal{"invalid path"};

  fs::path joined = join_lexically(root, path);

  if (!for_write) {
    // Follows every link on the way, so a link inside the folder that points out of it yields an
    // outside path for the test below.
    fs::path canon = fs::canonical(joined, ec);
    if (ec) return PathRefusal{"path does not exist: " + os_error_text(ec)};
    if (!is_within(root, canon)) return PathRefusal{kEscapes};
    return canon;
  }

  // Tested before anything follows the link: a dangling one would otherwise count as missing and
  // be handled as a new file.
  fs::file_status own = fs::symlink_status(joined, ec);
  if (!ec && fs::is_symlink(own)) return PathRefusal{"refusing to write through a symlink"};
  fs::file_status followed = fs::status(joined, ec);
  if (!ec && fs::exists(followed)) {
    fs::path canon = fs::canonical(joined, ec);
    if (ec) return PathRefusal{os_error_text(ec)};
    if (!is_within(root, canon)) return PathRefusal{kEscapes};
    return canon;
  }
  if (!joined.has_relative_path()) return PathRefusal{"invalid path"};
  // A new file has no canonical path yet, so its parent is resolved and tested instead; that
  // parent must already exist.
  fs::path parent = fs::canonical(joined.parent_path(), ec);
  if (ec) return PathRefusal{"parent directory does not exist: " + os_error_text(ec)};
  if (!is_within(root, parent)) return PathRefusal{kEscapes};
  fs::path name = joined.filename();
  if (name.empty()) return PathRefusal{"a file name is required"};
  return parent / name;
}

}  // namespace

UniqueFd WorkspacePath::open(const fs::path& path_below, int flags, std::error_code& ec) const {
  return platform::open_below(folder.get(), path_below, flags, ec);
}

std::variant<WorkspacePath, PathRefusal> resolve_in_workspace(const ToolContext& ctx, std::string_view path,
                                                              bool for_write) {
  if (!ctx.workspace) return PathRefusal{"no workspace folder is attached to this chat"};
  std::error_code ec;
  fs::path root = fs::canonical(*ctx.workspace, ec);
  if (ec) return PathRefusal{"workspace folder is unavailable: " + os_error_text(ec)};
  WorkspacePath out;
  // `root` holds no links at this point; O_NOFOLLOW makes the open fail if its last component has
  // become one since.
  out.folder.reset(::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!out.folder.valid()) {
    return PathRefusal{"workspace folder is unavailable: " + os_error_text(errno)};
  }
  auto resolved = resolve_below(root, path, for_write);
  if (auto* refusal = std::get_if<PathRefusal>(&resolved)) return std::move(*refusal);
  out.path = std::move(std::get<fs::path>(resolved));
  out.relative = below(root, out.path);
  return out;
}

std::variant<fs::path, PathRefusal> resolve_workspace_path(const ToolContext& ctx, std::string_view path,
                                                           bool for_write) {
  auto resolved = resolve_in_workspace(ctx, path, for_write);
  if (auto* refusal = std::get_if<PathRefusal>(&resolved)) return std::move(*refusal);
  // The folder's descriptor closes on return, so the caller gets a path that was checked but
  // nothing to open it below.
  return std::move(std::get<WorkspacePath>(resolved).path);
}

}  // namespace varno
