// libFuzzer target: arbitrary bytes as the start of a GGUF file. Every input must end in a GgufFile or a
// varno::Error; anything else (a crash, another exception, an allocation beyond the bounds) is a fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/error.h"
#include "gguf/gguf.h"

namespace {

// Walks a value the way callers do, so the accessors meet every shape the reader can produce.
size_t touch(const varno::GgufValue& v) {
  size_t n = static_cast<size_t>(v.type());
  if (const auto* s = v.as_string()) n += s->size();
  if (const auto* a = v.as_array()) {
    n += a->size();
    if (a->element_type() == varno::GgufType::kString && !a->empty()) n += a->string_at(a->size() - 1).size();
    if (!a->empty()) n += touch((*a)[0]);
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    varno::GgufFile f = varno::parse_gguf_header(std::string_view(reinterpret_cast<const char*>(data), size));
    size_t sum = 0;
    for (const auto& [key, value] : f.metadata) sum += key.size() + touch(value);
    for (const auto& t : f.tensors) sum += t.dims.size();
    if (auto arch = varno::gguf_architecture(f))
      sum += varno::read_arch_u32(f, *arch, "block_count").value_or(0);
    sum += varno::gguf_attention_info(f).value_or("").size();
    if (f.tensors.size() != f.tensor_count) __builtin_trap();
    volatile size_t sink = sum;
    (void)sink;
  } catch (const varno::Error&) {
  }
  return 0;
}
