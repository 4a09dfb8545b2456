#include "download/header_read_ahead.h"

#include <exception>
#include <utility>

#include "gguf/gguf.h"

namespace varno {

HeaderReadAhead::HeaderReadAhead(std::filesystem::path path)
    : thread_([this, path = std::move(path)] {
        try {
          architecture_ = gguf_architecture(read_gguf_header(path));
        } catch (const std::exception&) {
          // Left to the read of the finished file.
        }
      }) {}

HeaderReadAhead::~HeaderReadAhead() {
  if (thread_.joinable()) thread_.join();
}

const std::optional<std::optional<std::string>>& HeaderReadAhead::architecture() {
  if (thread_.joinable()) thread_.join();
  return architecture_;
}

std::optional<std::string> read_architecture(const std::filesystem::path& path) {
  try {
    return gguf_architecture(read_gguf_header(path));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace varno
