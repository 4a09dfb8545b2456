/*
 * Maps the first argument to one of three modes, awaits it and turns the outcome into an exit
 * code. Arguments are checked as UTF-8 before a mode sees them, and exceptions derived from
 * std::exception end here as an error line.
 */
#include "orvane/cli.h"

#include <exception>
#include <iostream>

#include "base/utf8.h"
#include "orvane/modes.h"

namespace orvane {
namespace {

int usage() {
  std::cerr << kUsage << std::flush;
  return 2;
}

}  // namespace

boost::asio::awaitable<int> run_cli(std::vector<std::string> args) {
  if (args.empty()) co_return usage();
  for (const auto& a : args) {
    if (!varno::is_valid_utf8(a)) co_return usage();  // the command line is Unicode text only
  }
  const std::string& word = args[0];
  std::vector<std::string> operands(args.begin() + 1, args.end());
  try {
    if (word == "auto") {
      co_await run_auto(std::move(operands));
    } else if (word == "manifest") {
      // Named first: GCC 12 destroys a temporary inside a co_await expression twice.
      std::string path = operands.empty() ? std::string(kDefaultManifest) : operands[0];
      co_await generate_catalog(std::move(path));
    } else if (word == "one" && operands.size() >= 6) {
      co_await run_one(operands[0], operands[1], operands[2], operands[3], operands[4], operands[5]);
    } else {
      co_return usage();
    }
  } catch (const std::exception& e) {
    // Pending normal output goes out first, so that the error line follows it when both streams
    // share a terminal.
    std::cout << std::flush;
    std::cerr << "orvane error: " << e.what() << "\n" << std::flush;
    co_return 1;
  }
  std::cout << std::flush;
  co_return 0;
}

}  // namespace orvane
