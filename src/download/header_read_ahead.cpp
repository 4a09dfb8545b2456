#include "download/header_read_ahead.h"

#include <utility>

#include "gguf/gguf.h"

namespace varno {

HeaderReadAhead::HeaderReadAhead(std::filesystem::path path)
    : path_(std::move(path)), thread_([this] { architecture_ = gguf_read_architecture(path_); }) {}

HeaderReadAhead::~HeaderReadAhead() {
  if (thread_.joinable()) thread_.join();
}

std::optional<std::string> HeaderReadAhead::architecture() {
  if (thread_.joinable()) thread_.join();
  // None from the file as it was: the header not all there yet, or naming none. The finished file tells.
  if (architecture_) return architecture_;
  return gguf_read_architecture(path_);
}

}  // namespace varno
