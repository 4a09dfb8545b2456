// Keeps every path the model hands to a file tool inside the turn's workspace folder. Only file-system
// queries: nothing is created or changed. Safe from any thread. The resolved path holds for the file
// system as it is at the call; a tool then opens it through `WorkspacePath`, below the folder's
// descriptor and through no link, so what another process swaps in meanwhile cannot lead it outside.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "base/unique_fd.h"
#include "tools/tool_context.h"

namespace varno {

struct PathRefusal {
  std::string message;
};

// The canonical target inside the workspace folder (for writing a new file: the canonical parent joined
// with the final name), or the refusal text for the model. `.` and `..` are resolved as text first;
// absolute paths, NUL bytes, targets or parents that lead out of the folder and, when writing, a target
// that is itself a symbolic link are refused.
std::variant<std::filesystem::path, PathRefusal> resolve_workspace_path(const ToolContext& ctx,
                                                                        std::string_view path,
                                                                        bool for_write);

// The answer of `resolve_workspace_path`, with the workspace folder held open to reach it by.
struct WorkspacePath {
  std::filesystem::path path;      // the canonical target (or canonical parent and final name)
  std::filesystem::path relative;  // the same below the folder, plain names only; empty: the folder
  UniqueFd folder;                 // the canonical workspace folder, opened as a place (O_PATH)

  // Opens `relative` below the folder now, following no link (platform::open_below): a folder or file
  // swapped for a link since the check fails (ELOOP, ENOTDIR, EXDEV in `ec`) instead of leading out.
  UniqueFd open(const std::filesystem::path& below, int flags, std::error_code& ec) const;
};

// `resolve_workspace_path`, keeping the folder's descriptor.
std::variant<WorkspacePath, PathRefusal> resolve_in_workspace(const ToolContext& ctx, std::string_view path,
                                                              bool for_write);

}  // namespace varno
