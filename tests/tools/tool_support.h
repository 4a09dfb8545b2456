// Helpers for the tool tests: running one tool coroutine to its end on a small runtime, and the
// stand-in web server (tests/fixtures/web_server.py) on 127.0.0.1.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "tools/tool_context.h"

namespace varno::testing {

// Blocks until `task` is done on a fresh runtime (so run_blocking has a pool).
ToolResult run_sync(boost::asio::awaitable<ToolResult> task);

class WebServer {
 public:
  WebServer();  // serves files from its own temporary folder
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  std::string url(std::string_view path) const;
  // The answer for `path` (e.g. "/page" or "/html/"), with its status and extra header lines.
  void set(std::string_view path, std::string_view body, int status = 200,
           std::vector<std::string> headers = {}) const;
  // Raw request paths, with query, in arrival order.
  std::vector<std::string> requests() const;

 private:
  std::filesystem::path root_;
  std::optional<platform::Child> child_;
  std::uint16_t port_ = 0;
};

}  // namespace varno::testing
