/*
 * Answers questions about a parsed GGUF header by looking keys up in its metadata and converting
 * what is found. A missing key and a value of an unsuitable type both give an empty optional, so a
 * caller cannot tell the two apart. The path overload parses the header first, then goes the same
 * way, and turns a failed parse into an empty result too.
 */
#include <exception>
#include <string>

#include "gguf/gguf.h"

namespace varno {
namespace {

const GgufValue* find(const GgufMetadata& metadata, std::string_view key) {
  auto it = metadata.find(key);
  return it == metadata.end() ? nullptr : &it->second;
}

std::optional<std::string> string_of(const GgufValue* v) {
  if (v == nullptr) return std::nullopt;
  if (auto* s = v->as_string()) return *s;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> gguf_architecture(const GgufFile& file) {
  return string_of(find(file.metadata, "general.architecture"));
}

std::optional<std::string> gguf_read_architecture(const std::filesystem::path& path) {
  try {
    return gguf_architecture(read_gguf_header(path));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> gguf_attention_info(const GgufFile& file) {
  // The architecture's own key is tried first: "llama" leads to "llama.attention.type". If that is
  // absent or not text, the general key is next.
  if (auto arch = gguf_architecture(file)) {
    if (auto own = string_of(find(file.metadata, *arch + ".attention.type"))) return own;
  }
  // When present, the general key decides even if it is not text.
  if (const GgufValue* general = find(file.metadata, "general.attention.type")) return string_of(general);
  return string_of(find(file.metadata, "attention.type"));
}

std::optional<uint32_t> read_arch_u32(const GgufMetadata& metadata, std::string_view arch,
                                      std::string_view suffix) {
  std::string key;
  key.reserve(arch.size() + 1 + suffix.size());
  key.append(arch).append(".").append(suffix);
  const GgufValue* v = find(metadata, key);
  if (v == nullptr) return std::nullopt;
  if (auto* x = v->get_if<uint8_t>()) return *x;
  if (auto* x = v->get_if<uint16_t>()) return *x;
  if (auto* x = v->get_if<uint32_t>()) return *x;
  // A negative value wraps around: -1 comes back as 4294967295.
  if (auto* x = v->get_if<int32_t>()) return static_cast<uint32_t>(*x);
  return std::nullopt;
}

std::optional<uint32_t> read_arch_u32(const GgufFile& file, std::string_view arch, std::string_view suffix) {
  return read_arch_u32(file.metadata, arch, suffix);
}

}  // namespace varno
