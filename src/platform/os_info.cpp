/*
 * Reads the distribution's name from os-release text and the kernel's identity from uname.
 * `read_os_release` finds the file, reads it whole and passes the text to `parse_os_release`,
 * which checks each key and unquotes its value. A missing file or a malformed line leaves fields
 * unset rather than raising an error, and `description` makes do with what was set.
 */
#include "platform/os_info.h"

#include <sys/utsname.h>

#include <fstream>
#include <sstream>

#include "base/text.h"

namespace varno::platform {

namespace {

// Space, tab and CR: an os-release line may end in CRLF.
constexpr std::string_view kLineSpace = " \t\r";

bool valid_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
      return false;
  }
  return true;
}

// The shell-like value of one assignment; nothing for an unterminated quote.
std::optional<std::string> unquote(std::string_view raw) {
  if (raw.empty()) return std::string();
  const char quote = raw.front();
  // Without an opening quote the value is taken as it stands, backslashes included.
  if (quote != '"' && quote != '\'') return std::string(raw);
  std::string out;
  for (size_t i = 1; i < raw.size(); ++i) {
    const char c = raw[i];
    // The closing quote ends the value and the rest of the line is ignored: "a"b gives a.
    if (c == quote) return out;
    if (quote == '"' && c == '\\' && i + 1 < raw.size()) {
      const char next = raw[i + 1];
      // Before any other character the backslash is kept, so \$ gives $ but \n stays two
      // characters.
      if (next == '"' || next == '\\' || next == '$' || next == '`') {
        out.push_back(next);
        ++i;
        continue;
      }
    }
    out.push_back(c);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> OsRelease::description() const {
  if (pretty_name && !pretty_name->empty()) return pretty_name;
  const bool has_name = name && !name->empty();
  const bool has_version = version_id && !version_id->empty();
  if (has_name && has_version) return *name + " " + *version_id;
  if (has_name) return name;
  if (has_version) return version_id;
  return std::nullopt;
}

OsRelease parse_os_release(std::string_view text) {
  OsRelease r;
  while (!text.empty()) {
    const auto newline = text.find('\n');
    std::string_view line = trim(text.substr(0, newline), kLineSpace);
    // On a last line without LF, npos + 1 would wrap to 0 and parse the same text forever.
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, eq);
    // Spaces around '=' are not trimmed, so "NAME =x" has the key "NAME " and is skipped.
    if (!valid_key(key)) continue;
    auto value = unquote(line.substr(eq + 1));
    if (!value) continue;
    // A key set twice keeps its last well-formed value.
    if (key == "PRETTY_NAME")
      r.pretty_name = std::move(*value);
    else if (key == "NAME")
      r.name = std::move(*value);
    else if (key == "VERSION_ID")
      r.version_id = std::move(*value);
  }
  return r;
}

OsRelease read_os_release(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return parse_os_release(text.str());
}

std::optional<std::filesystem::path> find_os_release(struct stat& st) {
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (::stat(path, &st) == 0) return path;
  }
  return std::nullopt;
}

OsRelease read_os_release() {
  struct stat st {};
  const auto path = find_os_release(st);
  // When the file found cannot be opened the record is empty; the other path is not tried.
  return path ? read_os_release(*path) : OsRelease{};
}

std::optional<KernelInfo> read_kernel_info() {
  utsname u{};
  if (::uname(&u) != 0) return std::nullopt;
  return KernelInfo{u.sysname, u.release, u.machine, u.nodename};
}

}  // namespace varno::platform
