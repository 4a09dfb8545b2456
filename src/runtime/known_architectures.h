// The GGUF architectures ("general.architecture") that the bundled inference server is known to load.
// A model outside this list needs a newer server: the library listing and the Ollama scan flag it, and
// loading it is refused. Compiled in; nothing changes it at run time. Pure functions, safe from any thread.
#pragma once

#include <span>
#include <string_view>

namespace varno {

// The 29 names, all lower-case ASCII, in their fixed order. The view lives as long as the program.
std::span<const std::string_view> runtime_known_architectures();

// True when `names` holds `name`: equal length in bytes and equal bytes after folding only the ASCII
// letters A to Z to lower case (other bytes, non-ASCII included, must match exactly).
bool contains_name_ignore_case(std::span<const std::string_view> names, std::string_view name);

// contains_name_ignore_case(runtime_known_architectures(), architecture). An empty name is not known.
bool is_runtime_known_architecture(std::string_view architecture);

}  // namespace varno
