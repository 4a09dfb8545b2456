// One level of a workspace folder as the listing route shows it: entries sorted by name, at most 500.
// Free function; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace varno {

struct WorkspaceEntry {
  std::uint64_t bytes = 0;  // the entry's own size (links not followed); 0 for folders
  bool is_dir = false;      // a link to a folder counts as false
  std::string name;         // valid UTF-8: invalid parts replaced by U+FFFD
};

inline constexpr std::size_t kWorkspaceListingCap = 500;

// The folder's entries ("." and ".." never, hidden ones included), in ascending byte order of their
// names (stable), cut to the first `cap`. A folder that cannot be read gives an empty list; an entry
// that cannot be examined is left out.
std::vector<WorkspaceEntry> list_workspace(const std::filesystem::path& folder,
                                           std::size_t cap = kWorkspaceListingCap);

}  // namespace varno
