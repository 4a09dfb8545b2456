// The generator's command line: the usage text, the choice of the mode, the error line and the exit
// code. Runs once per process, inside the runtime's one top-level task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

inline constexpr std::string_view kUsage =
    "usage:\n"
    "  orvane auto [per_author] [author,author...]   # discover from HF + sign\n"
    "  orvane manifest <source.json>                 # generate + sign from a manifest\n"
    "  orvane one <repo> <id> <family> <params> <license> <file.gguf>\n";

inline constexpr std::string_view kDefaultManifest = "catalog/catalog.source.json";

// Runs the command of `args` (the arguments after the program's name) and gives the exit code: 0 done,
// 1 the mode failed (error line printed), 2 not a command (usage text printed).
boost::asio::awaitable<int> run_cli(std::vector<std::string> args);

}  // namespace orvane
