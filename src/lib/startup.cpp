#include "lib/startup.h"

#include <signal.h>

#include <cstdio>
#include <exception>
#include <thread>

#include "base/log.h"
#include "base/runtime.h"
#include "lib/serve_api.h"

namespace varno {

void api_server_thread_main() {
  try {
    Runtime runtime;
    runtime.block_on(serve_api());
  } catch (const std::exception& e) {
    // A fatal error of this thread only: the program keeps running without an API.
    std::fprintf(stderr, "%s\n", e.what());
    logger("varno")->error("{}", e.what());
  }
}

void spawn_api_server_thread() {
  try {
    std::thread(api_server_thread_main).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    std::exit(101);
  }
}

int run() {
  init_logging();
  // Block the signals that end the program before any thread exists, so every thread inherits the
  // mask and the main thread alone receives them.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  // A peer that closes its socket must never end the process.
  signal(SIGPIPE, SIG_IGN);

  spawn_api_server_thread();
  int sig = 0;
  sigwait(&ending, &sig);
  return 0;
}

}  // namespace varno
