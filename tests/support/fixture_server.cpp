/*
 * Runs the Python fixture programs of the source tree for tests: one to its end to write PDF
 * files, others as a child that stays up while the test talks to it. The constructor returns only
 * after the child has printed its port, so port() is usable at once on every constructed server.
 */
#include "support/fixture_server.h"

#include <poll.h>
#include <unistd.h>

#include <stdexcept>

#ifndef VARNO_TESTS_DIR
#error "VARNO_TESTS_DIR must name the tests folder of the source tree"
#endif

namespace varno::testing {

std::filesystem::path fixture_script(std::string_view name) {
  return std::filesystem::path(VARNO_TESTS_DIR) / "fixtures" / std::string(name);
}

void write_hostile_pdfs(const std::filesystem::path& folder, const std::vector<std::string>& names) {
  platform::SpawnOptions options;
  options.program = "/usr/bin/python3";
  options.args = {fixture_script("hostile_pdfs.py").string(), folder.string()};
  options.args.insert(options.args.end(), names.begin(), names.end());
  const platform::RunResult run = platform::run_to_end(options, std::chrono::minutes(2), 65536);
  if (run.exit_status != 0) throw std::runtime_error("hostile_pdfs.py failed: " + run.err);
}

FixtureServer::FixtureServer(std::string_view script, std::vector<std::string> args) {
  platform::SpawnOptions options;
  options.program =
      "/usr/bin/python3";  // Debian's own: a version manager's shim on PATH can take seconds to start
  options.args.push_back(fixture_script(script).string());
  for (auto& a : args) options.args.push_back(std::move(a));
  options.pipe_stderr = false;
  child_.emplace(platform::Child::spawn(options));
  stdout_ = child_->take_stdout();

  std::string line;
  // The number may come in pieces, so reads are joined until a newline arrives. A timeout, an
  // error or the end of the output leaves the loop without one.
  while (line.find('\n') == std::string::npos) {
    pollfd p{stdout_.get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    char buf[64];
    const ssize_t n = ::read(stdout_.get(), buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  if (line.find('\n') == std::string::npos) {
    // The destructor does not run when the constructor throws, so the child is killed here.
    child_->kill();
    throw std::runtime_error(std::string(script) + " did not start");
  }
  port_ = static_cast<std::uint16_t>(std::stoi(line));
}

FixtureServer::~FixtureServer() {
  if (child_) child_->kill();
}

}  // namespace varno::testing
