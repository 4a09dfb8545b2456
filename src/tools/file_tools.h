// The workspace file tools: list a folder, read a text file (PDFs through text extraction), write a
// text file. Every path goes through `resolve_workspace_path` first. Synchronous; safe from any thread.
#pragma once

#include <string_view>

#include "tools/tool_context.h"

namespace varno {

ToolResult list_dir_tool(const ToolContext& ctx, std::string_view path);
// A path that does not resolve falls back to a case-insensitive name match at the folder's top level.
ToolResult read_file_tool(const ToolContext& ctx, std::string_view path);
// Through a temporary file and a rename, so a reader never sees half a file.
ToolResult write_file_tool(const ToolContext& ctx, std::string_view path, std::string_view content);

}  // namespace varno
