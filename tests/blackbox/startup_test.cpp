// Start-up without a window: the window's libraries come with the window module beside the program file,
// loaded only when a display may be there; a window module that is missing or not the program's leaves
// the API served without a window; a later copy hands over before loading any of them. The PDF reader's
// libraries are not loaded at start either, nor libcurl by a copy that only hands over. The limit of open
// files is raised to the hard one.
#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/process.h"
#include "support/process_watch.h"
#include "support/varno_process.h"

namespace varno::testing {
namespace {

namespace fs = std::filesystem;

// No display of any kind: neither X11 nor Wayland (nor a Wayland socket at its default place).
const std::vector<std::string> kNoDisplay = {
    "DISPLAY=", "WAYLAND_DISPLAY=", "GDK_BACKEND=", "XDG_RUNTIME_DIR="};
// A display that is named but cannot be opened (nothing listens there, least of all in this namespace).
const std::vector<std::string> kDeadDisplay = {"DISPLAY=:4711",
                                               "WAYLAND_DISPLAY=", "GDK_BACKEND=", "XDG_RUNTIME_DIR="};

// A copy of the program file in a folder of its own (a hard link: /proc/self/exe names the link).
fs::path program_in(const fs::path& dir) {
  const fs::path copy = dir / "varno";
  std::error_code ec;
  fs::create_hard_link(VARNO_BINARY, copy, ec);
  if (ec) fs::copy_file(VARNO_BINARY, copy);
  return copy;
}

// A real shared object that is not the window module: the HTTP library the tests link.
fs::path foreign_shared_object() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&curl_version), &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}

TEST(StartUp, TheWindowLibrariesAreLoadedOnlyWhenADisplayMayBeThere) {
  TempDir bare;   // the program without the window module beside it
  TempDir other;  // the program beside a shared object that is not its window module
  fs::copy_file(foreign_shared_object(), other.path() / "varno-window.so");
  const struct {
    const char* what;
    std::vector<std::string> env;
    fs::path program;
    const char* logged;
    bool window_libraries;
  } cases[] = {
      {"no display", kNoDisplay, VARNO_BINARY, "no display to open a window on", false},
      {"a display that does not open", kDeadDisplay, VARNO_BINARY, "no display to open a window on", true},
      {"no window module", kDeadDisplay, program_in(bare.path()), "cannot load the window module", false},
      {"a foreign window module", kDeadDisplay, program_in(other.path()), "is not this program's", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    VarnoProcess varno(c.env, {}, true, c.program);
    EXPECT_NE(varno.stderr_text().find(c.logged), std::string::npos) << varno.stderr_text();
    EXPECT_NE(varno.stderr_text().find("serving the API without a window"), std::string::npos);
    const std::string maps = process_maps(varno.pid());
    EXPECT_EQ(maps.find("libgtk-3") != std::string::npos, c.window_libraries);
    EXPECT_EQ(maps.find("libwebkit2gtk") != std::string::npos, c.window_libraries);
    EXPECT_EQ(maps.find("/varno-window.so") != std::string::npos, c.window_libraries);
    EXPECT_EQ(maps.find("libpoppler"), std::string::npos);  // the PDF reader is a process of its own
    EXPECT_NE(maps.find("libsqlite3"), std::string::npos);  // the API's own libraries are there
  }
}

TEST(StartUp, ALaterCopyHandsOverBeforeLoadingTheWindowLibraries) {
  VarnoProcess first(kNoDisplay);
  platform::SpawnOptions o;
  o.program = VARNO_BINARY;
  o.args = {"model.gguf"};
  o.pipe_stdout = false;
  o.extra_env = kDeadDisplay;
  o.extra_env.push_back("HOME=" + first.home().string());
  o.extra_env.push_back("LD_DEBUG=files");  // the dynamic loader names every object it loads
  const platform::RunResult later = platform::run_to_end(o, std::chrono::seconds(20));
  EXPECT_EQ(later.exit_status, 0) << later.err;
  EXPECT_NE(later.err.find("file=libsqlite3"), std::string::npos) << "the loader's list is missing";
  EXPECT_EQ(later.err.find("varno-window.so"), std::string::npos);
  EXPECT_EQ(later.err.find("libgtk-3"), std::string::npos);
  // The API server's libraries wait too. Failing here: the program calls a libcurl function that
  // platform/lazy_curl.cpp does not define yet, so its file names libcurl again.
  EXPECT_EQ(later.err.find("file=libcurl"), std::string::npos);
  EXPECT_TRUE(first.running());
}

// The soft and hard limits of open files of process `pid`, as /proc tells them.
std::pair<std::string, std::string> open_files_limits(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

// Started with the usual soft limit of 1,024 (below the hard one), the program raises it to the hard
// limit and logs the limit in force.
TEST(StartUp, TheLimitOfOpenFilesIsRaisedToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max <= 1024) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  rlimit low = saved;
  low.rlim_cur = 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::optional<VarnoProcess> varno;
  try {
    std::vector<std::string> env = kNoDisplay;
    env.push_back("VARNO_LOG=info");
    varno.emplace(env);
  } catch (...) {
    ::setrlimit(RLIMIT_NOFILE, &saved);
    throw;
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
  const auto [soft, hard] = open_files_limits(varno->pid());
  EXPECT_EQ(soft, std::to_string(saved.rlim_max));
  EXPECT_EQ(hard, std::to_string(saved.rlim_max));
  EXPECT_NE(varno->stderr_text().find("open files: limit " + std::to_string(saved.rlim_max)),
            std::string::npos)
      << varno->stderr_text();
}

}  // namespace
}  // namespace varno::testing
