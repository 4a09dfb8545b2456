/*
 * Reads one folder without descending into it and returns its entries sorted by name and cut to a
 * limit. Names are converted to valid UTF-8 before the sort, so the order is that of the converted
 * text.
 */
#include "chat/workspace_listing.h"

#include <sys/stat.h>

#include <algorithm>

#include "base/utf8.h"

namespace varno {

std::vector<WorkspaceEntry> list_workspace(const std::filesystem::path& folder, std::size_t cap) {
  std::vector<WorkspaceEntry> entries;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return entries;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const auto& path = it->path();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    WorkspaceEntry e;
    e.is_dir = S_ISDIR(st.st_mode);
    e.bytes = e.is_dir ? 0 : static_cast<std::uint64_t>(st.st_size);
    e.name = to_valid_utf8(path.filename().native());
    entries.push_back(std::move(e));
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const WorkspaceEntry& a, const WorkspaceEntry& b) { return a.name < b.name; });
  // Cutting after the sort keeps the lowest names, not whichever the file system listed first.
  if (entries.size() > cap) entries.resize(cap);
  return entries;
}

}  // namespace varno
