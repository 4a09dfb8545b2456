/*
 * Answers questions about running processes and TCP sockets from Linux's /proc: whether a process
 * lives, who its parent is, its arguments, environment, memory, mapped and open files. Each call
 * reads afresh and keeps nothing, so an answer is a snapshot that may be out of date at once. A
 * process file that cannot be opened reads as empty text, so a process that is gone gives false,
 * -1 or an empty list.
 */
#include "support/process_watch.h"

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include "support/eventually.h"

namespace varno::testing {

namespace {

// The fields of /proc/PID/stat after the command name (which may hold blanks and parentheses): the
// state first, then the parent. Empty when the process is gone.
std::string stat_after_name(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return {};
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  // The last parenthesis ends the name even if the name holds some: "7 (a) b) S 1" gives "S 1",
  // after skipping the parenthesis and the blank.
  const auto close = all.rfind(')');
  return close == std::string::npos || close + 2 >= all.size() ? std::string() : all.substr(close + 2);
}

}  // namespace

// Signal 0 is not delivered and only tests that the pid exists. A zombie passes that test, so the
// state is read too: Z (ended but not reaped) and X (dead) count as not alive.
bool process_alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  const std::string fields = stat_after_name(pid);
  return !fields.empty() && fields[0] != 'Z' && fields[0] != 'X';
}

pid_t parent_of(pid_t pid) {
  std::istringstream fields(stat_after_name(pid));
  char state = 0;
  pid_t parent = -1;
  if (!(fields >> state >> parent)) return -1;
  return parent;
}

std::vector<pid_t> zombie_children(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // /proc also holds entries that are not processes, such as "meminfo"; only names made of
    // digits are pids.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    std::istringstream fields(stat_after_name(pid));
    char state = 0;
    pid_t ppid = -1;
    // A process that ended since the listing has no fields left and is passed over.
    if (fields >> state >> ppid && ppid == parent && state == 'Z') out.push_back(pid);
  }
  return out;
}

// A zombie counts as gone, so this does not wait for the parent to reap it.
bool wait_process_gone(pid_t pid, std::chrono::milliseconds limit) {
  return eventually([pid] { return !process_alive(pid); }, limit);
}

namespace {

std::string proc_file(pid_t pid, const char* name) {
  // Read to the end of the stream, because /proc files report a size of 0.
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The items of a /proc file that ends each with a NUL.
std::vector<std::string> nul_ended_items(pid_t pid, const char* name) {
  std::istringstream in(proc_file(pid, name));
  std::vector<std::string> out;
  // An empty item in the middle is kept, while the final NUL adds none: "a", NUL, NUL, "b", NUL
  // gives "a", "" and "b".
  for (std::string item; std::getline(in, item, '\0');) out.push_back(item);
  return out;
}

}  // namespace

std::vector<std::string> process_arguments(pid_t pid) {
  return nul_ended_items(pid, "cmdline");
}

std::vector<std::string> process_environment(pid_t pid) {
  return nul_ended_items(pid, "environ");
}

std::vector<std::string> environment_entries(pid_t pid, const std::string& name) {
  std::vector<std::string> out;
  for (auto& entry : process_environment(pid)) {
    // The "=" makes the whole name match, so "PATH" does not find "PATH_X=1".
    if (entry.rfind(name + "=", 0) == 0) out.push_back(std::move(entry));
  }
  return out;
}

ResidentMemory resident_memory(pid_t pid) {
  const std::string status = proc_file(pid, "status");
  const auto kib = [&](const std::string& name) {
    const size_t at = status.find(name + ":");
    // strtol skips the blanks after the colon and stops before the unit. A missing line gives -1,
    // which resident_mib() passes on.
    return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + name.size() + 1, nullptr, 10);
  };
  return {kib("VmRSS"), kib("RssFile"), kib("RssAnon")};
}

long resident_mib(pid_t pid) {
  const long kib = resident_memory(pid).total_kib;
  return kib < 0 ? -1 : kib / 1024;
}

std::string process_maps(pid_t pid) {
  return proc_file(pid, "maps");
}

std::set<std::string> mapped_files(pid_t pid) {
  std::set<std::string> out;
  std::istringstream in(process_maps(pid));
  for (std::string line; std::getline(in, line);) {
    const auto slash = line.find('/');
    // The columns before the path hold no slash. Anonymous mappings and names like "[heap]" have
    // none and are left out, and the set merges the several mappings of one file.
    if (slash != std::string::npos) out.insert(line.substr(slash));
  }
  return out;
}

bool maps_library(pid_t pid, const std::string& name) {
  // The slash makes the whole file name match, not just its end.
  const std::string tail = "/" + name;
  for (const auto& path : mapped_files(pid))
    if (path.ends_with(tail)) return true;
  return false;
}

std::vector<std::string> open_fd_targets(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    // A descriptor closed since the listing gives an empty string instead of an exception. Sockets
    // read as "socket:[inode]", which can be matched with TcpSocket::inode.
    out.push_back(std::filesystem::read_symlink(e.path(), link_ec).string());
  }
  return out;
}

std::vector<TcpSocket> tcp_sockets(bool ipv6) {
  std::vector<TcpSocket> out;
  // Ports are hexadecimal after the last colon: "0100007F:1F90" gives 8080.
  const auto port_of = [](const std::string& address) {
    const auto colon = address.rfind(':');
    return static_cast<std::uint16_t>(
        colon == std::string::npos ? 0 : std::stoul(address.substr(colon + 1), nullptr, 16));
  };
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (!ipv6 && std::string_view(table).ends_with('6')) continue;
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
            inode))
        continue;
      TcpSocket s;
      s.local = local;
      s.local_port = port_of(local);
      s.remote_port = port_of(remote);
      s.state = std::stoi(state, nullptr, 16);
      const auto colon = queues.find(':');
      // The column holds both queues in hexadecimal, sending first: "00000000:00000010" means 0
      // bytes to send and 16 to read.
      s.send_queue = std::stoull(queues.substr(0, colon), nullptr, 16);
      s.receive_queue = std::stoull(queues.substr(colon + 1), nullptr, 16);
      s.inode = inode;
      out.push_back(std::move(s));
    }
  }
  return out;
}

}  // namespace varno::testing
