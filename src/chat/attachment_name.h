// The file name of an attachment: the last component of the name the client sent, read as a Windows
// path (the interface sends what the user's system gave it). Pure function; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varno {

// "\" and "/" both separate components; a path prefix (a drive "C:", "\\server\share", "\\?\..." and
// "\\.\..." forms), every folder before the last component, a trailing separator and "." components
// are dropped. None when no usable last component remains: an empty name, a prefix or root only, or a
// last component of "..". The result holds no separator and is never "." or "..".
std::optional<std::string> attachment_file_name(std::string_view name);

}  // namespace varno
