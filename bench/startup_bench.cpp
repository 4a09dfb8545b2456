// Start-up of the program without a display, for one or two builds side by side in one run: the time
// from exec to the first API answer, the time a later copy takes to hand over and end, the resident
// memory once idle, and how many shared objects the running program maps.
//
//   startup_bench NEW [OLD] [rounds]      (rounds default 20; run it inside `unshare -n`: port 9518)
//
// The rounds alternate between the builds so both see the same machine. Each build runs on a temporary
// $HOME of its own that a first, untimed start has prepared (database made), as on a user's machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "platform/process.h"
#include "support/eventually.h"
#include "support/process_watch.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kRequest =
    "GET /api/privacy/telemetry/status HTTP/1.1\r\nHost: 127.0.0.1:9518\r\nConnection: close\r\n\r\n";

// True once a GET on 127.0.0.1:9518 was answered 200.
bool answers() {
  const varno::platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(9518);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  if (::send(fd.get(), kRequest, std::strlen(kRequest), MSG_NOSIGNAL) < 0) return false;
  std::string got;
  char buf[1024];
  ssize_t n;
  while ((n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
  return got.starts_with("HTTP/1.1 200");
}

bool port_open() {
  const varno::platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(9518);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

struct Build {
  std::string name;
  fs::path program;
  fs::path home;
  std::vector<double> first_answer_ms, handover_ms, rss_mb, file_mb, anon_mb, objects;
};

varno::platform::Child start(const Build& b, std::vector<std::string> args = {}) {
  varno::platform::SpawnOptions o;
  o.program = b.program;
  o.args = std::move(args);
  o.pipe_stdout = false;
  o.pipe_stderr = false;
  o.extra_env = {"HOME=" + b.home.string(), "VARNO_HUB_BASE_URL=none"};
  return varno::platform::Child::spawn(o);
}

void stop(varno::platform::Child& child) {
  ::kill(child.pid(), SIGTERM);
  if (!child.wait_for(5s)) child.kill();
  varno::testing::eventually([] { return !port_open(); }, 5s, 5ms);
}

// One round: start, time the first answer, let it settle, read its memory and maps, time a later copy.
void round(Build& b, bool record) {
  const auto t0 = Clock::now();
  auto child = start(b);
  bool answered = false;
  varno::testing::eventually([&] { return (answered = answers()) || child.try_wait().has_value(); }, 10s,
                             100us);
  if (!answered) {
    std::fprintf(stderr, child.try_wait() ? "%s ended at start\n" : "%s did not answer\n", b.program.c_str());
    std::exit(1);
  }
  const auto t1 = Clock::now();
  std::this_thread::sleep_for(700ms);  // the launch tasks have run; the program idles

  const auto memory = varno::testing::resident_memory(child.pid());
  const auto files = varno::testing::mapped_files(child.pid());
  const auto objects = std::count_if(files.begin(), files.end(), [](const std::string& path) {
    return path.find(".so") != std::string::npos;
  });

  const auto t2 = Clock::now();
  auto later = start(b, {"model.gguf"});
  const int later_status = later.wait();
  const auto t3 = Clock::now();
  if (later_status != 0)
    std::fprintf(stderr, "%s: the later copy ended with %d\n", b.name.c_str(), later_status);
  stop(child);

  if (!record) return;
  const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
  b.first_answer_ms.push_back(ms(t1 - t0));
  b.handover_ms.push_back(ms(t3 - t2));
  const auto mb = [](long kib) { return kib < 0 ? 0 : kib / 1024.0; };
  b.rss_mb.push_back(mb(memory.total_kib));
  b.file_mb.push_back(mb(memory.file_kib));
  b.anon_mb.push_back(mb(memory.anon_kib));
  b.objects.push_back(static_cast<double>(objects));
}

using varno::bench::median;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s NEW [OLD] [rounds]  (inside unshare -n)\n", argv[0]);
    return 2;
  }
  // No display: the program serves its API without a window.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "GDK_BACKEND", "XDG_RUNTIME_DIR"}) ::unsetenv(name);
  ::setenv("VARNO_LOG", "off", 1);
  int rounds = 20;
  std::vector<Build> builds;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i == argc - 1 && argc > 2 && arg.find_first_not_of("0123456789") == std::string::npos) {
      rounds = std::stoi(arg);
      continue;
    }
    Build b;
    b.name = builds.empty() ? "new" : "old";
    b.program = fs::absolute(arg);
    char home[] = "/tmp/startup-bench-XXXXXX";
    if (::mkdtemp(home) == nullptr) return 1;
    b.home = home;
    builds.push_back(std::move(b));
  }
  if (port_open()) {
    std::fprintf(stderr, "port 9518 is taken: run the benchmark inside `unshare -n`\n");
    return 1;
  }
  for (auto& b : builds) round(b, false);  // makes the database
  for (int r = 0; r < rounds; ++r) {
    for (auto& b : builds) round(b, true);
  }

  std::printf("%d rounds, medians\n", rounds);
  std::printf("%-34s", "");
  for (const auto& b : builds) std::printf("%12s", b.name.c_str());
  if (builds.size() == 2) std::printf("%12s", "new/old");
  std::printf("\n");
  const auto row = [&](const char* what, auto member) {
    std::printf("%-34s", what);
    for (const auto& b : builds) std::printf("%12.1f", median(b.*member));
    if (builds.size() == 2) std::printf("%12.2f", median(builds[0].*member) / median(builds[1].*member));
    std::printf("\n");
  };
  row("exec to first answer (ms)", &Build::first_answer_ms);
  row("later copy's hand-over (ms)", &Build::handover_ms);
  row("resident memory idle (MB)", &Build::rss_mb);
  row("  of it file pages (MB)", &Build::file_mb);
  row("  of it anonymous (MB)", &Build::anon_mb);
  row("shared objects mapped", &Build::objects);
  for (const auto& b : builds) fs::remove_all(b.home);
  return 0;
}
