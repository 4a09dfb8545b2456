// The catalog generator's entry: builds the runtime, runs the one command on it and ends with its code.
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/runtime.h"
#include "orvane/cli.h"

namespace {

int generator_main(int argc, char** argv) {
  std::unique_ptr<varno::Runtime> runtime;
  try {
    runtime = std::make_unique<varno::Runtime>();
  } catch (const std::exception& e) {
    std::cerr << "fatal: Failed building the Runtime: " << e.what() << "\n";
    return 101;
  }
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  int code = 0;
  runtime->block_on([](std::vector<std::string> a, int& out) -> boost::asio::awaitable<void> {
    out = co_await orvane::run_cli(std::move(a));
  }(std::move(args), code));
  std::cout << std::flush;
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  return generator_main(argc, argv);
}
