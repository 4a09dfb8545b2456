#include "shell/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/error.h"
#include "base/log.h"

namespace varno::shell {
namespace {

constexpr std::string_view kMagic = "varno-handover-1";

Error system_error(const std::string& what) {
  return Error(what + ": " + std::strerror(errno));
}

// The socket's address: its path when it fits, else the same file reached through the open folder.
sockaddr_un socket_address(const std::filesystem::path& path, int dir_fd) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string text = path.string();
  if (text.size() >= sizeof addr.sun_path) {
    text = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + path.filename().string();
  }
  std::memcpy(addr.sun_path, text.c_str(), std::min(text.size() + 1, sizeof addr.sun_path));
  return addr;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Hands `start` to the copy listening at `addr`: false when nobody accepts the connection.
bool hand_over(const sockaddr_un& addr, const SecondStart& start) {
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return false;
  if (!write_all(fd.get(), encode_handover(start))) return true;  // the first copy took the connection
  ::shutdown(fd.get(), SHUT_WR);
  // The first copy answers once it has called back; wait for that (or for it to close), not forever.
  timeval limit{10, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char ack = 0;
  while (::recv(fd.get(), &ack, 1, 0) < 0 && errno == EINTR) {
  }
  return true;
}

}  // namespace

std::string encode_handover(const SecondStart& start) {
  std::string out(kMagic);
  out += '\0';
  out += start.working_dir;
  out += '\0';
  for (const auto& a : start.args) {
    out += a;
    out += '\0';
  }
  return out;
}

std::optional<SecondStart> decode_handover(std::string_view bytes) {
  std::vector<std::string> fields;
  while (!bytes.empty()) {
    const auto nul = bytes.find('\0');
    if (nul == std::string_view::npos) return std::nullopt;
    fields.emplace_back(bytes.substr(0, nul));
    bytes.remove_prefix(nul + 1);
  }
  if (fields.size() < 2 || fields[0] != kMagic) return std::nullopt;
  SecondStart s;
  s.working_dir = std::move(fields[1]);
  s.args.assign(std::make_move_iterator(fields.begin() + 2), std::make_move_iterator(fields.end()));
  return s;
}

std::optional<SingleInstanceGuard> SingleInstanceGuard::acquire(const std::filesystem::path& dir,
                                                                const SecondStart& start) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  SingleInstanceGuard g;
  g.dir_.reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!g.dir_.valid()) throw system_error("cannot open the data folder " + dir.string());
  const auto lock_path = dir / "varno.lock";
  g.lock_.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!g.lock_.valid()) throw system_error("cannot open " + lock_path.string());
  g.socket_path_ = dir / "varno.sock";
  const sockaddr_un addr = socket_address(g.socket_path_, g.dir_.get());

  // Either the lock is ours, or its holder listens (it binds right after taking the lock, so a copy
  // started at the same moment may have to try again briefly). A holder that never answers is given up.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (::flock(g.lock_.get(), LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) throw system_error("cannot lock " + lock_path.string());
    if (hand_over(addr, start)) return std::nullopt;
    if (std::chrono::steady_clock::now() > give_up) {
      logger("varno")->warn("another copy of Varno holds {} but does not answer; ending", lock_path.string());
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  // The first copy. A socket left by a copy that crashed is stale: the lock proves nobody listens on it.
  ::unlink(addr.sun_path);
  g.listen_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!g.listen_.valid()) throw system_error("cannot create the single-instance socket");
  const mode_t old_mask = ::umask(0077);  // the socket file is the user's own
  const int bound = ::bind(g.listen_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  ::umask(old_mask);
  if (bound != 0) throw system_error("cannot bind " + g.socket_path_.string());
  if (::listen(g.listen_.get(), 16) != 0) throw system_error("cannot listen on " + g.socket_path_.string());
  return g;
}

SingleInstanceGuard::~SingleInstanceGuard() {
  if (listen_.valid()) ::unlink(socket_path_.c_str());
}

std::optional<platform::UniqueFd> SingleInstanceGuard::accept_copy() const {
  platform::UniqueFd fd(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  // Only a copy run by this same user may ask for the window.
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) {
    return std::nullopt;
  }
  return fd;
}

bool CopyConnection::read_available() {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n > 0) {
      bytes_.append(buf, static_cast<std::size_t>(n));
      if (bytes_.size() > kMaxHandover) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    return true;  // the whole hand-over is in (or the connection failed)
  }
}

std::optional<SecondStart> CopyConnection::handover() const {
  if (bytes_.size() > kMaxHandover) return std::nullopt;
  return decode_handover(bytes_);
}

void CopyConnection::release() {
  ::send(fd_.get(), "1", 1, MSG_NOSIGNAL);
}

}  // namespace varno::shell
