#include "chat/attachment_name.h"

#include <vector>

namespace varno {
namespace {

bool is_separator(char c) {
  return c == '\\' || c == '/';
}

bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Splits into components, empty ones (doubled or trailing separators) left out.
std::vector<std::string_view> components(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || is_separator(s[i])) {
      if (i > start) parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// How many leading components of `parts` belong to the path prefix, for a name that starts with two
// separators: "\\?\UNC\server\share", "\\?\C:", "\\?\name", "\\.\device" or "\\server\share".
std::size_t prefix_components(const std::vector<std::string_view>& parts) {
  if (parts.empty()) return 0;
  if (parts[0] == "?") {
    if (parts.size() > 1 && parts[1] == "UNC") return 4;
    return 2;
  }
  return 2;  // "\\.\device" and "\\server\share"
}

}  // namespace

std::optional<std::string> attachment_file_name(std::string_view name) {
  std::vector<std::string_view> parts;
  if (name.size() >= 2 && is_separator(name[0]) && is_separator(name[1])) {
    parts = components(name.substr(2));
    const std::size_t skip = prefix_components(parts);
    if (parts.size() <= skip) return std::nullopt;
    parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(skip));
  } else {
    if (name.size() >= 2 && is_ascii_letter(name[0]) && name[1] == ':') name.remove_prefix(2);
    parts = components(name);
  }
  while (!parts.empty() && parts.back() == ".") parts.pop_back();
  if (parts.empty() || parts.back() == "..") return std::nullopt;
  return std::string(parts.back());
}

}  // namespace varno
