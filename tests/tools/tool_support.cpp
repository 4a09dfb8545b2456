/*
 * Runs one tool coroutine to its end on a short-lived runtime, and controls a Python web server in
 * a child process. The constructor starts the child and waits for its port; after that the folder
 * root_ carries the answers, which set() writes as files, while requests() asks the server over
 * HTTP.
 */
#include "tool_support.h"

#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "base/runtime.h"
#include "base/uuid.h"
#include "support/temp_home.h"
#include "support/test_client.h"

namespace varno::testing {
namespace {

// Both pointers lead into run_sync's frame, which stays in place while block_on waits.
asio::awaitable<void> store(asio::awaitable<ToolResult>* task, ToolResult* out) {
  *out = co_await std::move(*task);
}

std::filesystem::path fresh_root() {
  auto dir = std::filesystem::temp_directory_path() / ("varno-web-" + new_uuid_v4());
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace

ToolResult run_sync(boost::asio::awaitable<ToolResult> task) {
  Runtime rt(2, 4);
  ToolResult out;
  rt.block_on(store(&task, &out));
  return out;
}

WebServer::WebServer() : root_(fresh_root()) {
  platform::SpawnOptions options;
  options.program =
      "/usr/bin/python3";  // Debian's own: a version manager's shim on PATH can take seconds to start
  options.args = {(std::filesystem::path(VARNO_TESTS_DIR) / "fixtures" / "web_server.py").string(),
                  root_.string()};
  options.pipe_stderr = false;
  child_.emplace(platform::Child::spawn(options));
  platform::UniqueFd out = child_->take_stdout();
  std::string line;
  // The first line of output is the port and may arrive in pieces. Each wait lasts at most 10 s; a
  // timeout, an error or the end of the output leaves the loop without a newline.
  while (line.find('\n') == std::string::npos) {
    pollfd p{out.get(), POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    char buf[64];
    ssize_t n = ::read(out.get(), buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  if (line.find('\n') == std::string::npos) {
    // A constructor that throws gets no destructor call, so the child is ended here.
    child_->kill();
    throw std::runtime_error("web stand-in did not start");
  }
  port_ = static_cast<std::uint16_t>(std::stoi(line));
}

WebServer::~WebServer() {
  if (child_) child_->kill();
  // With an error code remove_all reports a failed removal without throwing, which a destructor
  // must not do.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

std::string WebServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void WebServer::set(std::string_view path, std::string_view body, int status,
                    std::vector<std::string> headers) const {
  std::string rel(path.substr(path.starts_with("/") ? 1 : 0));
  // /page is stored as page, /html/ as html/index and / as index, with .status and .headers files
  // beside it.
  if (rel.empty() || rel.ends_with("/")) rel += "index";
  auto file = root_ / rel;
  std::filesystem::create_directories(file.parent_path());
  write_file(file, body);
  write_file(file.string() + ".status", std::to_string(status));
  std::string lines;
  for (const auto& h : headers) lines += h + "\n";
  write_file(file.string() + ".headers", lines);
}

std::vector<std::string> WebServer::requests() const {
  auto answer = curl_request("GET", url("/_log"));
  return nlohmann::json::parse(answer.body).get<std::vector<std::string>>();
}

}  // namespace varno::testing
