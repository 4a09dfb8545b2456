#include "app/startup.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app/serve_api.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/runtime.h"
#include "platform/lazy_curl.h"
#include "platform/open_files_limit.h"
#include "platform/os_error.h"
#include "shell/headless.h"
#include "shell/interface_assets.h"
#include "shell/shell_context.h"
#include "shell/single_instance.h"
#include "shell/window_module.h"

namespace varno {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  std::unique_ptr<shell::ShellContext> context;
  std::string error;
};

void* build_context_thread(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  try {
    job->context = shell::build_shell_context(shell::embedded_interface_assets());
  } catch (const std::exception& e) {
    job->error = e.what();
  }
  return nullptr;
}

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

// The shell's context, built on a short-lived thread with an 8 MiB stack; ends the program with status
// 101 when it cannot be built.
std::unique_ptr<shell::ShellContext> build_context() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, build_context_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + platform::system_text(rc));
  pthread_join(thread, nullptr);
  if (!job.context) fatal("failed to create the shell context: " + job.error);
  return std::move(job.context);
}

shell::SecondStart this_start(int argc, char** argv) {
  shell::SecondStart start;
  std::error_code ec;
  start.working_dir = std::filesystem::current_path(ec).string();
  for (int i = 1; i < argc; ++i) start.args.emplace_back(argv[i]);
  return start;
}

// Starts the API-server thread, detached.
void start_api_server_thread() {
  try {
    std::thread(api_server_thread_main).detach();
  } catch (const std::system_error& e) {
    fatal(std::string("failed to spawn thread: ") + e.what());
  }
}

}  // namespace

void api_server_thread_main() {
  // libcurl and what it brings, for the API server's HTTP clients, loaded here rather than before the
  // window: the window's start (and with it the web process's) does not wait for its 28 libraries, and a
  // later copy that hands over ends without them.
  platform::load_curl();
  try {
    Runtime runtime;
    runtime.block_on(serve_api());
  } catch (const std::exception& e) {
    // A fatal error of this thread only: the program keeps running without an API.
    std::fprintf(stderr, "%s\n", e.what());
    logger("varno")->error("{}", e.what());
  }
}

void spawn_api_server_thread(shell::DesktopShell&) {
  start_api_server_thread();
}

int run(int argc, char** argv) {
  init_logging();
  // A peer that closes its socket must never end the process.
  signal(SIGPIPE, SIG_IGN);
  // Every idle connection holds a descriptor: the soft limit's usual 1,024 would let a few idle clients
  // shut every other one out.
  const platform::OpenFilesLimit files = platform::raise_open_files_limit();
  if (files.error != 0) {
    logger("varno")->warn("open files: limit {} (it could not be raised: {})", files.in_force,
                          platform::system_text(files.error));
  } else {
    logger("varno")->info("open files: limit {}", files.in_force);
  }

  // The data folder holds every chat: it is the user's alone, from the first start on.
  try {
    ensure_data_dir();
  } catch (const std::exception& e) {
    logger("varno")->warn("cannot make the data folder {}: {}", data_dir().string(), e.what());
  }

  // A later copy hands over to the running one and ends here, before any window or API server.
  std::optional<shell::SingleInstanceGuard> guard;
  try {
    guard = shell::SingleInstanceGuard::acquire(data_dir(), this_start(argc, argv));
    if (!guard) return 0;
  } catch (const std::exception& e) {
    logger("varno")->warn("single-instance guard unavailable ({}); starting without it", e.what());
  }

  std::unique_ptr<shell::ShellContext> context = build_context();

  // The window and its libraries come with the window module, loaded only when a display may be there;
  // when it cannot be loaded the API is served without a window.
  bool window_ran = false;
  bool no_display = true;
  if (shell::may_have_display(argc, argv)) {
    std::string error;
    if (const shell::WindowEntry entry = shell::load_window_module(error)) {
      shell::WindowRun window{&argc, &argv, &context, &guard, data_dir() / "webview", spawn_api_server_thread,
                              {}};
      switch (entry(&window)) {
        case shell::WindowOutcome::closed:
          window_ran = true;
          break;
        case shell::WindowOutcome::failed:
          fatal("error while running Varno: " + window.error);
        case shell::WindowOutcome::no_display:
          break;
      }
    } else {
      logger("varno")->error("{}; serving the API without a window", error);
      no_display = false;
    }
  }
  if (!window_ran) {
    if (no_display) logger("varno")->warn("no display to open a window on; serving the API without a window");
    try {
      shell::run_headless(std::move(guard), start_api_server_thread);
    } catch (const std::exception& e) {
      fatal(std::string("error while running Varno: ") + e.what());
    }
  }
  // The event loop has ended: the program ends with it, whatever still runs on the API-server thread,
  // but not before the inference server is stopped.
  stop_inference_server();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace varno
