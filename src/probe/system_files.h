// What the machine probe's readers of /proc and /sys share (processors_memory.cpp, volume_table.cpp).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file_io.h"

namespace varno::system_files {

// The whole of a small system file, or nothing when unreadable.
inline std::optional<std::string> read_text(const std::filesystem::path& path) {
  return platform::read_whole_file(path, 8 << 20);
}

// Calls `fn(line)` for every line of `text`.
template <typename Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    const auto newline = text.find('\n');
    fn(text.substr(0, newline));
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
}

}  // namespace varno::system_files
