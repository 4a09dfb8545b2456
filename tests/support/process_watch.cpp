#include "support/process_watch.h"

#include <signal.h>

#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace varno::testing {

bool process_alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  const auto close = all.rfind(')');  // the state follows the command name, which may hold blanks
  return close == std::string::npos || close + 2 >= all.size() ||
         (all[close + 2] != 'Z' && all[close + 2] != 'X');
}

bool wait_process_gone(pid_t pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (process_alive(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace varno::testing
