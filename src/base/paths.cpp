/*
 * Finds the user's profile folder and the data folder beneath it. data_dir only computes a path
 * from profile_dir, while ensure_data_dir takes that path, creates the folder and checks the
 * rights of one already there.
 */
#include "base/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/error.h"
#include "base/log.h"

namespace varno {

std::filesystem::path profile_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit; 16 KiB is used then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry is reported as 0 with `found` left null, so both are tested.
  if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0')
    return found->pw_dir;
  return {};
}

std::filesystem::path ensure_data_dir() {
  const std::filesystem::path dir = data_dir();
  if (dir.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);
  }
  // Creating first and sorting out EEXIST afterwards also accepts a folder that another process
  // makes at the same moment.
  if (::mkdir(dir.c_str(), 0700) == 0) return dir;
  // Saved now, since the stat below may overwrite errno.
  const int err = errno;
  struct stat st {};
  if (err != EEXIST || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw Error(std::strerror(err == EEXIST ? ENOTDIR : err));
  // Any group or other bit counts: 0755 & 077 is 055, so it is tightened; 0700 gives 0.
  if ((st.st_mode & 077) != 0) {
    if (::chmod(dir.c_str(), 0700) == 0) {
      logger("varno")->warn("the data folder {} was open to other accounts (rights {:o}); tightened to 700",
                            dir.string(), st.st_mode & 07777);
    } else {
      logger("varno")->warn(
          "the data folder {} is open to other accounts (rights {:o}) and cannot be tightened: {}",
          dir.string(), st.st_mode & 07777, std::strerror(errno));
    }
  }
  return dir;
}

std::filesystem::path data_dir() {
  auto profile = profile_dir();
  if (profile.empty()) profile = ".";
  return profile / ".varno";
}

}  // namespace varno
