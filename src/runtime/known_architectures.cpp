/*
 * Looks an architecture name up in a fixed table by a linear scan that ignores ASCII case.
 */
#include "runtime/known_architectures.h"

#include <array>

#include "base/text.h"

namespace varno {
namespace {

// The size is written out, so it must change with the list: too many names do not compile, but too
// few would leave empty entries at the end, and an empty name would then count as known.
constexpr std::array<std::string_view, 29> kKnownArchitectures = {
    "llama",    "mistral", "mixtral",    "gemma",    "gemma2",     "gemma3",    "qwen2",     "qwen2moe",
    "qwen3",    "phi2",    "phi3",       "phi",      "starcoder2", "command-r", "cohere2",   "deepseek2",
    "stablelm", "gptneox", "falcon",     "mpt",      "bloom",      "baichuan",  "internlm2", "orion",
    "olmo",     "granite", "granitemoe", "nemotron", "exaone",
};

}  // namespace

std::span<const std::string_view> runtime_known_architectures() {
  return kKnownArchitectures;
}

bool contains_name_ignore_case(std::span<const std::string_view> names, std::string_view name) {
  for (std::string_view entry : names) {
    if (equals_ignore_case(entry, name)) return true;
  }
  return false;
}

bool is_runtime_known_architecture(std::string_view architecture) {
  return contains_name_ignore_case(runtime_known_architectures(), architecture);
}

}  // namespace varno
