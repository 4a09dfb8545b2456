// The inference-server stand-in started the way the runtime starts the real server: through
// `Child::spawn`, output read by `LineReader`, health polled over a socket, then killed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>

#include "platform/line_reader.h"
#include "platform/process.h"
#include "support/eventually.h"
#include "support/temp_home.h"

namespace varno::platform {
namespace {

using namespace std::chrono_literals;

// The status code of one GET, or 0 when nothing answers.
int http_get_status(uint16_t port, const std::string& path) {
  // The descriptor is owned here, so every early return below closes the socket.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
  // "Connection: close" asks the server to hang up after its answer, which is what ends the
  // receive loop below; no body length is parsed.
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test process. A short send counts as no answer.
  if (::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return 0;
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<size_t>(n));
  std::smatch m;
  if (!std::regex_search(answer, m, std::regex("^HTTP/1\\.[01] (\\d{3})"))) return 0;
  return std::stoi(m[1]);
}

TEST(Standin, StartsAnswersHealthRecordsItsArgumentsAndDiesWithItsGroup) {
  testing::TempDir dir;
  const auto argv_file = dir.path() / "argv.json";
  const std::vector<std::string> args = {"-m",     "/models/x.gguf", "-ngl",   "-1", "-c",        "4096",
                                         "--host", "127.0.0.1",      "--port", "0",  "--metrics", "-fa",
                                         "on",     "--custom=1",     "--jinja"};
  SpawnOptions options;
  options.program = VARNO_STANDIN_DIR "/llama_server_standin.py";
  options.args = args;
  options.extra_env = {"STANDIN_ARGV_FILE=" + argv_file.string(), "STANDIN_HEALTHY_AFTER_MS=100",
                       "STANDIN_NOISE=all"};
  auto child = Child::spawn(options);

  // Guards port and err_lines, which the reader threads write. All of these are declared before
  // the readers, so the readers are destroyed first and no callback outlives what it refers to.
  std::mutex mu;
  std::condition_variable cv;
  uint16_t port = 0;
  size_t err_lines = 0;
  LineReader out(child.take_stdout(), [&](std::string line) {
    std::smatch m;
    if (std::regex_search(line, m, std::regex("listening on http://127\\.0\\.0\\.1:(\\d+)"))) {
      std::lock_guard lock(mu);
      port = static_cast<uint16_t>(std::stoi(m[1]));
      cv.notify_all();
    }
  });
  LineReader err(child.take_stderr(), [&](std::string) {
    std::lock_guard lock(mu);
    ++err_lines;
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return port != 0; })) << "no listening line";
  }

  int status = 0;
  // The lambda stores each answer in status, so a failure below shows the last code received, or 0
  // if nothing answered.
  testing::eventually([&] { return (status = http_get_status(port, "/health")) == 200; }, 10s, 50ms);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(http_get_status(port, "/nothing-here"), 404);
  // JSON arrays compare element by element, so the recorded arguments must match in order and
  // number, without the program name.
  EXPECT_EQ(nlohmann::json::parse(testing::read_file(argv_file)), nlohmann::json(args));

  child.kill();
  EXPECT_EQ(child.try_wait(), 128 + SIGKILL);
  // Joining reads both streams to their end, so err_lines is final and can be read without the
  // lock.
  out.join();
  err.join();
  EXPECT_GE(err_lines, 250u);
  // With the process killed nothing answers on its port, which http_get_status reports as 0.
  EXPECT_EQ(http_get_status(port, "/health"), 0);
}

}  // namespace
}  // namespace varno::platform
