// What the file-system files share (temporary_file.cpp, atomic_write.cpp, exclusive_copy.cpp): making a
// file of a fresh name in a folder, and the folder a path names its file in. Only for those files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace varno::platform::fs_support {

// Creates "<prefix>XXXXXX<suffix>" in `folder` exclusively with rights 0600 (as mkstemp does, relative
// to the descriptor, through no link), open for writing; the descriptor (its name in `temp`), or -1 with
// errno set.
int create_temporary(int folder, std::string_view prefix, std::string& temp, std::string_view suffix = {});

// The folder of `path`: its parent, or "." for a plain name.
inline std::filesystem::path folder_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

}  // namespace varno::platform::fs_support
