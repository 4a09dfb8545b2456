// The tools' argument accessor. Pure; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "tools/tool_context.h"

namespace varno {

// The string member `key` of the object `args` (success, its text), or the failure
// "missing required string argument '<key>'" for a missing member, a non-string member or a non-object.
ToolResult require_string_arg(const nlohmann::json& args, const std::string& key);

}  // namespace varno
