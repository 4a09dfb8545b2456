// Keeps every path the model hands to a file tool inside the turn's workspace folder. Only file-system
// queries: nothing is created or changed. Safe from any thread; the answer holds for the file system as
// it is at the call.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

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

// True when canonical `path` is `folder` or lies below it, compared component by component.
bool is_within(const std::filesystem::path& folder, const std::filesystem::path& path);

}  // namespace varno
