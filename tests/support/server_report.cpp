/*
 * Scans a server log line by line with two patterns, keeping the last layer count it meets and
 * adding up the Vulkan0 buffer sizes; a log that cannot be opened gives the default result.
 */
#include "support/server_report.h"

#include <fstream>
#include <regex>

namespace varno::testing {

ServerPlacement placement_in_log(const std::filesystem::path& log) {
  ServerPlacement p;
  std::ifstream in(log);
  static const std::regex kOffloaded(R"(offloaded (\d+/\d+) layers to GPU)");
  static const std::regex kBuffer(R"((\S+) (model|KV) buffer size = +([0-9.]+) MiB)");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, kOffloaded)) p.offloaded = m[1];
    if (std::regex_search(line, m, kBuffer) && m[1] == "Vulkan0") p.device_mib += std::stod(m[3]);
  }
  return p;
}

}  // namespace varno::testing
