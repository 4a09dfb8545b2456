// Keeping a path from outside input inside its folder: the rules the agent's file tools and every
// path built from a request rest on. Free functions without shared state; safe to call from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include "base/unique_fd.h"

namespace varno::platform {

// Opens `relative`, a path of plain names (no "." or ".." part, no leading "/"; empty: the folder
// itself), below the folder open as `folder` (O_PATH will do), following no symbolic link on the way
// and never leaving the folder: openat2 with RESOLVE_BENEATH, RESOLVE_NO_SYMLINKS and
// RESOLVE_NO_MAGICLINKS, or one component at a time with O_NOFOLLOW where the kernel has no openat2.
// So what is opened is what the path names at that moment, below the folder, whatever was swapped in
// since it was checked. `flags` are open(2)'s without O_CREAT (O_CLOEXEC is always added). A link or a
// ".." on the way fails (ELOOP, ENOTDIR or EXDEV); the error is left in `ec`.
UniqueFd open_below(int folder, const std::filesystem::path& relative, int flags, std::error_code& ec);
// The component walk alone (what `open_below` does without openat2), for the tests.
UniqueFd open_below_by_components(int folder, const std::filesystem::path& relative, int flags,
                                  std::error_code& ec);

// True when `path` is `folder` or lies below it, compared part by part (a trailing separator of `folder`
// aside). Both are taken as text, so both should be canonical (or at least lexically normal).
bool is_within(const std::filesystem::path& folder, const std::filesystem::path& path);

// `folder` joined with `relative` (a path from outside input) when the result stays inside `folder`;
// nothing otherwise. Refused: an empty text, a NUL byte, an absolute path, any ".." part, a path that
// names the folder itself, and, where the folder exists, one whose existing part leads out of it
// through a symbolic link. The check holds for the file system as it is at the call.
std::optional<std::filesystem::path> path_inside(const std::filesystem::path& folder,
                                                 std::string_view relative);

}  // namespace varno::platform
