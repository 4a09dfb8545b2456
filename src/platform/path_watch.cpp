#include "platform/path_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace varno::platform {
namespace {

// The folders of the path: entries appearing, going, renamed or losing their rights, and the folder
// itself going. The file's own folder also reports writes to its entries.
constexpr std::uint32_t kFolderEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::uint32_t kFileFolderEvents = kFolderEvents | IN_MODIFY | IN_CLOSE_WRITE;
// The file: every way its bytes or rights change, through any of its names.
constexpr std::uint32_t kFileEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// File systems where every change goes through this kernel, so inotify sees each one. Network and FUSE
// file systems (changes from elsewhere) and overlays (changes to their lower layers) are left out.
bool reports_every_change(const char* path) {
  struct statfs fs {};
  if (::statfs(path, &fs) != 0) return false;
  switch (static_cast<std::uint64_t>(fs.f_type)) {
    case 0xEF53:      // ext2, ext3, ext4
    case 0x58465342:  // XFS
    case 0x9123683E:  // Btrfs
    case 0xF2F52010:  // F2FS
    case 0x01021994:  // tmpfs
      return true;
    default:
      return false;
  }
}

// The parts of an absolute path after the root; nothing for a relative path or one with ".", "..".
bool split_absolute(std::string_view text, std::vector<std::string>& parts) {
  if (text.empty() || text.front() != '/') return false;
  text.remove_prefix(1);
  while (!text.empty()) {
    const auto slash = text.find('/');
    const std::string_view part = text.substr(0, slash);
    text.remove_prefix(slash == std::string_view::npos ? text.size() : slash + 1);
    if (part.empty()) continue;  // "//"
    if (part == "." || part == "..") return false;
    parts.emplace_back(part);
  }
  return !parts.empty();
}

}  // namespace

bool PathWatch::arm(const std::filesystem::path& path) {
  // The earlier watch ends only once the new one stands: a folder that stays watched throughout is not
  // marked anew, which costs the kernel a walk over every entry of it it has cached.
  struct DisarmUnlessArmed {
    PathWatch& watch;
    bool armed = false;
    ~DisarmUnlessArmed() {
      if (!armed) watch.disarm();
    }
  } outcome{*this};
  std::vector<std::string> parts;
  if (!split_absolute(path.native(), parts)) return false;
  UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  MountTableSignal mounts;
  if (!inotify.valid() || !mounts.open()) return false;

  // From the root down: each folder is watched (without following a symbolic link, so a link fails
  // IN_ONLYDIR) before the next part is looked at, so a change to the next part after its folder's
  // watch began is reported.
  std::vector<Watched> watched;
  std::string at = "/";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // IN_MASK_ADD: a folder met twice (through a bind mount) keeps every event asked for.
    const std::uint32_t mask =
        (last ? kFileFolderEvents : kFolderEvents) | IN_ONLYDIR | IN_DONT_FOLLOW | IN_MASK_ADD;
    const int wd = ::inotify_add_watch(inotify.get(), at.c_str(), mask);
    if (wd < 0 || !reports_every_change(at.c_str())) return false;
    watched.push_back({wd, parts[i]});
    if (at.back() != '/') at += '/';
    at += parts[i];
    if (last) {
      const int file_wd =
          ::inotify_add_watch(inotify.get(), at.c_str(), kFileEvents | IN_DONT_FOLLOW | IN_MASK_ADD);
      if (file_wd < 0) {
        if (errno != ENOENT) return false;  // not there yet: its folder reports its creation
      } else {
        // A link would be watched itself, not what it names.
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !reports_every_change(at.c_str()))
          return false;
        watched.push_back({file_wd, std::string()});
      }
    } else {
      struct stat st {};
      if (::lstat(at.c_str(), &st) != 0) {
        if (errno != ENOENT) return false;
        break;  // the folder above reports this part's creation
      }
      if (!S_ISDIR(st.st_mode)) return false;  // a link, or a file where a folder belongs
    }
  }
  inotify_ = std::move(inotify);
  mounts_ = std::move(mounts);
  watched_ = std::move(watched);
  outcome.armed = armed_ = true;
  return true;
}

bool PathWatch::unchanged() {
  if (!armed_) return false;
  std::array<pollfd, 2> fds{{{inotify_.get(), POLLIN, 0}, {mounts_.fd(), POLLPRI, 0}}};
  int ready = ::poll(fds.data(), fds.size(), 0);
  if (ready == 0) return true;
  if (ready < 0 || MountTableSignal::fired(fds[1].revents) || (fds[0].revents & ~POLLIN) != 0 ||
      relevant_events()) {
    armed_ = false;  // the descriptors stay until the next arm, which then marks no folder anew
    return false;
  }
  return true;
}

bool PathWatch::relevant_events() {
  alignas(inotify_event) std::array<char, 4096> buf;
  for (;;) {
    const ssize_t n = ::read(inotify_.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno != EAGAIN;
    }
    if (n == 0) return true;
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buf.data() + at);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      if ((event->mask & IN_Q_OVERFLOW) != 0) return true;
      for (const Watched& w : watched_) {
        if (w.wd != event->wd) continue;
        // An event without a name is about the watched object itself (also its watch ending).
        if (event->len == 0 || w.name.empty() || w.name == event->name) return true;
      }
    }
  }
}

void PathWatch::disarm() {
  armed_ = false;
  inotify_.reset();
  mounts_ = MountTableSignal();
  watched_.clear();
}

}  // namespace varno::platform
