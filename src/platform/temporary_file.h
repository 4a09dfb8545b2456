// A file of this process's own for a while, removed again when dropped. One owner at a time.
#pragma once

#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/unique_fd.h"

namespace varno::platform {

// A file of this process's own for a while: "<prefix>", six random characters and "<suffix>" in `folder`,
// created exclusively (never over a file or a link of that name) with owner-only rights, open for writing,
// and removed again when dropped, whatever way its owner leaves. Moves, never copies; one thread at a time.
class TemporaryFile {
 public:
  // An empty one (no file), with `ec` set, when none can be created.
  static TemporaryFile create(const std::filesystem::path& folder, std::string_view prefix,
                              std::string_view suffix, std::error_code& ec);

  TemporaryFile() = default;
  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  bool valid() const { return fd_.valid(); }
  const std::filesystem::path& path() const { return path_; }
  // Makes `bytes` the whole content (what was there before goes); `ec` holds the failing step's error.
  void replace_content(std::string_view bytes, std::error_code& ec);

 private:
  void remove();

  UniqueFd fd_;
  std::filesystem::path path_;
};

}  // namespace varno::platform
