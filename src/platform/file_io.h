// Whole-file reads and complete writes to a descriptor, with plain system calls (no stream machinery).
// Free functions without shared state; safe to call from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace varno::platform {

// Writes all of `bytes` to `fd`, again after an interrupted or a short write. `ec` is cleared, or holds
// the failing write's errno (EIO for a write that took nothing); what was written before stays written.
void write_all(int fd, std::string_view bytes, std::error_code& ec);

// The content of the file at `path` up to `limit` bytes (all of it by default), read with plain reads
// (no stream machinery: files under /proc report no size); nothing when it cannot be opened or read.
// With `expected_size` (a caller that read the file before) its size is not asked: the first read has
// room for that many bytes and one more. Any size is still read whole.
std::optional<std::string> read_whole_file(const std::filesystem::path& path,
                                           std::size_t limit = static_cast<std::size_t>(-1),
                                           std::optional<std::size_t> expected_size = std::nullopt);
// The same, with the errno of the open or read that failed in `ec` (cleared when the file was read).
std::optional<std::string> read_whole_file(const std::filesystem::path& path, std::error_code& ec,
                                           std::size_t limit = static_cast<std::size_t>(-1),
                                           std::optional<std::size_t> expected_size = std::nullopt);

}  // namespace varno::platform
