// The operating system's own description of itself: the distribution from os-release and the kernel
// from uname. Plain values and free functions; safe to call from any thread.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace varno::platform {

// The fields of an os-release file the program uses; each is nothing when the file does not set it.
struct OsRelease {
  std::optional<std::string> pretty_name;  // PRETTY_NAME, e.g. "Debian GNU/Linux 12 (bookworm)"
  std::optional<std::string> name;         // NAME, e.g. "Debian GNU/Linux"
  std::optional<std::string> version_id;   // VERSION_ID, e.g. "12"

  // PRETTY_NAME; else NAME and VERSION_ID joined by a space (either alone when the other is missing);
  // nothing when none is set.
  std::optional<std::string> description() const;

  bool operator==(const OsRelease&) const = default;
};

// Parses os-release text: KEY=value lines, values optionally in double or single quotes (backslash
// escapes inside double quotes), '#' comments; unknown keys and malformed lines are skipped.
OsRelease parse_os_release(std::string_view text);

// Reads `path`; an unreadable file gives an empty record.
OsRelease read_os_release(const std::filesystem::path& path);
// The system's os-release file: /etc/os-release, else /usr/lib/os-release (the documented fallback), the
// first that stat(2) finds, with what it found in `st`; nothing when neither is there.
std::optional<std::filesystem::path> find_os_release(struct stat& st);
// The system's os-release file (find_os_release) read; an empty record when there is none.
OsRelease read_os_release();

// The kernel as uname reports it; nothing when uname fails.
struct KernelInfo {
  std::string system;     // sysname: "Linux"
  std::string release;    // e.g. "6.1.0-18-amd64"
  std::string machine;    // e.g. "x86_64"
  std::string host_name;  // nodename

  bool operator==(const KernelInfo&) const = default;
};
std::optional<KernelInfo> read_kernel_info();

}  // namespace varno::platform
