// Test support: whether a process (by pid) still runs, read from /proc. A zombie counts as ended. Also
// what a process holds: its command line and environment, its resident memory, the files it maps and
// its descriptors; and the TCP sockets of this network namespace.
// The benchmarks read them here too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace varno::testing {

bool process_alive(pid_t pid);
// Waits up to `limit` for `pid` to end; true once it has.
bool wait_process_gone(pid_t pid, std::chrono::milliseconds limit);
// The parent of `pid`, or -1 when it cannot be read.
pid_t parent_of(pid_t pid);
// The children of `parent` that have ended and were never reaped (state Z in /proc).
std::vector<pid_t> zombie_children(pid_t parent);

// The command line of `pid` (/proc/PID/cmdline), one item per argument, the program first; and its
// environment as it started (/proc/PID/environ), one item per entry ("NAME=value"). Empty when they
// cannot be read.
std::vector<std::string> process_arguments(pid_t pid);
std::vector<std::string> process_environment(pid_t pid);
// The entries of the variable `name` in the environment of `pid` ("NAME=value"), in their order: one
// for a variable set once.
std::vector<std::string> environment_entries(pid_t pid, const std::string& name);

// The resident memory of `pid` in KiB, from one read of /proc/PID/status: all of it (VmRSS), file
// pages (RssFile) and anonymous memory (RssAnon); -1 for a figure that cannot be read.
struct ResidentMemory {
  long total_kib = -1;
  long file_kib = -1;
  long anon_kib = -1;
};
ResidentMemory resident_memory(pid_t pid);
// The resident memory of `pid` in MiB (VmRSS), or -1.
long resident_mib(pid_t pid);
// The memory map of `pid` (/proc/PID/maps), empty when it cannot be read.
std::string process_maps(pid_t pid);
// The paths of the files `pid` maps, each once.
std::set<std::string> mapped_files(pid_t pid);
// Whether `pid` maps a file of this name (a library it loaded).
bool maps_library(pid_t pid, const std::string& name);

// Where the open descriptors of `pid` lead (the targets of /proc/PID/fd: a path, "socket:[INODE]", ...).
std::vector<std::string> open_fd_targets(pid_t pid);

// One TCP socket of this network namespace, from /proc/net/tcp (and tcp6).
struct TcpSocket {
  std::string local;  // address and port as the table writes them ("0100007F:252E" is 127.0.0.1:9518)
  std::uint16_t local_port = 0;
  std::uint16_t remote_port = 0;
  int state = 0;                    // 0x0A listening, 0x01 established
  std::uint64_t send_queue = 0;     // bytes sent and not yet acknowledged
  std::uint64_t receive_queue = 0;  // bytes received and not yet read
  std::string inode;
};
std::vector<TcpSocket> tcp_sockets(bool ipv6 = false);

}  // namespace varno::testing
