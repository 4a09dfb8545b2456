// The single-instance guard: a lock file ("varno.lock", held with flock for the life of the first copy)
// and a Unix-domain socket ("varno.sock") in the data folder. A later copy that finds the lock taken hands
// its working folder and arguments over the socket to the first and is told to end; the first copy reads
// the hand-over on its event loop (see DesktopShell) and brings its window to the front.
// A guard is owned by one thread; its functions keep no state of their own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

namespace varno::shell {

// What a later copy hands over.
struct SecondStart {
  std::string working_dir;
  std::vector<std::string> args;
};

// The largest hand-over the first copy reads; a longer one is dropped.
inline constexpr std::size_t kMaxHandover = 64 * 1024;

std::string encode_handover(const SecondStart& start);
std::optional<SecondStart> decode_handover(std::string_view bytes);

class SingleInstanceGuard {
 public:
  // In the first copy: the guard, holding the lock and listening (the data folder is created when
  // missing). In a later copy: hands `start` to the running copy, waits for its answer and gives nothing;
  // the caller then ends with status 0. Throws varno::Error when the folder, lock or socket cannot be made.
  static std::optional<SingleInstanceGuard> acquire(const std::filesystem::path& dir,
                                                    const SecondStart& start);

  SingleInstanceGuard(SingleInstanceGuard&&) noexcept = default;
  SingleInstanceGuard& operator=(SingleInstanceGuard&&) noexcept = default;
  ~SingleInstanceGuard();

  // The listening socket (non-blocking); a readable socket means a later copy is waiting.
  int listen_fd() const { return listen_.get(); }
  // Accepts one waiting copy: a non-blocking connection whose peer runs as this user, or nothing.
  std::optional<platform::UniqueFd> accept_copy() const;

 private:
  SingleInstanceGuard() = default;
  std::filesystem::path socket_path_;
  platform::UniqueFd lock_;
  platform::UniqueFd dir_;
  platform::UniqueFd listen_;
};

// One later copy's connection, accepted by the first copy, while its hand-over comes in. Owned by the
// thread of the first copy's event loop.
class CopyConnection {
 public:
  explicit CopyConnection(platform::UniqueFd fd) : fd_(std::move(fd)) {}

  int fd() const { return fd_.get(); }
  // Reads what has arrived without blocking: false while more may come; true once the copy closed its
  // side, the hand-over grew longer than kMaxHandover, or the connection failed.
  bool read_available();
  // The hand-over, when it came whole, within kMaxHandover and well-formed.
  // Requires: read_available() gave true.
  std::optional<SecondStart> handover() const;
  // Tells the copy it may end (it waits for this byte, or for the close).
  void release();

 private:
  platform::UniqueFd fd_;
  std::string bytes_;
};

}  // namespace varno::shell
