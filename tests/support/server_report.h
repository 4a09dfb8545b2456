// Test support: what the bundled inference server says in its log of where it put a model: the layers
// it offloaded and the bytes of weights and KV cache on the first Vulkan device ("Vulkan0").
#pragma once

#include <filesystem>
#include <string>

namespace varno::testing {

struct ServerPlacement {
  std::string offloaded;  // "N/M" from "offloaded N/M layers to GPU"; empty when the log does not say
  double device_mib = 0;  // the "Vulkan0 model buffer size" and "Vulkan0 KV buffer size" figures, summed
};

// Reads the server's log file (--log-file) as it stands.
ServerPlacement placement_in_log(const std::filesystem::path& log);

}  // namespace varno::testing
