#include "runtime/known_architectures.h"

#include <array>

namespace varno {
namespace {

constexpr std::array<std::string_view, 29> kKnownArchitectures = {
    "llama",    "mistral", "mixtral",    "gemma",    "gemma2",     "gemma3",    "qwen2",     "qwen2moe",
    "qwen3",    "phi2",    "phi3",       "phi",      "starcoder2", "command-r", "cohere2",   "deepseek2",
    "stablelm", "gptneox", "falcon",     "mpt",      "bloom",      "baichuan",  "internlm2", "orion",
    "olmo",     "granite", "granitemoe", "nemotron", "exaone",
};

constexpr char fold_ascii(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equal_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (fold_ascii(a[i]) != fold_ascii(b[i])) return false;
  }
  return true;
}

}  // namespace

std::span<const std::string_view> runtime_known_architectures() {
  return kKnownArchitectures;
}

bool contains_name_ignore_case(std::span<const std::string_view> names, std::string_view name) {
  for (std::string_view entry : names) {
    if (equal_ignore_ascii_case(entry, name)) return true;
  }
  return false;
}

bool is_runtime_known_architecture(std::string_view architecture) {
  return contains_name_ignore_case(runtime_known_architectures(), architecture);
}

}  // namespace varno
