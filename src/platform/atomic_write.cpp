/*
 * Replaces a file by filling a temporary one beside it and renaming that over the target. The path
 * version opens the folder and passes its descriptor on, so creation, rename and clean-up all act
 * on that same folder even if its path changes meanwhile.
 */
#include "platform/atomic_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "base/error.h"
#include "base/unique_fd.h"
#include "platform/file_io.h"
#include "platform/fs_support.h"
#include "platform/os_error.h"

namespace fs = std::filesystem;

namespace varno::platform {

void write_file_atomically(const fs::path& target, std::string_view content) {
  if (target.filename().empty()) {
    throw Error("write " + target.string() + ": no file name: " + system_text(EINVAL));
  }
  const UniqueFd dir(::open(fs_support::folder_of(target).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    throw Error("write " + target.string() + ": create temporary file: " + system_text(errno));
  }
  write_file_atomically_at(dir.get(), target.filename().native(), target, content);
}

void write_file_atomically_at(int folder, std::string_view name, const fs::path& shown,
                              std::string_view content) {
  // Always throws, so the steps below run only after success. `err` is a copy of errno taken
  // before the message is built.
  const auto fail = [&](std::string_view step, int err) {
    throw Error("write " + shown.string() + ": " + std::string(step) + ": " + system_text(err));
  };
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
    fail("no file name", EINVAL);
  }
  std::string temp;
  const int fd = fs_support::create_temporary(folder, "." + std::string(name) + ".tmp-", temp);
  if (fd < 0) fail("create temporary file", errno);

  // Declared after `temp`, whose name it refers to, so it is destroyed first.
  struct Cleanup {
    int fd;
    int folder;
    const std::string& name;
    bool done = false;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!done) ::unlinkat(folder, name.c_str(), 0);
    }
  } cleanup{fd, folder, temp};

  std::error_code ec;
  write_all(fd, content, ec);
  if (ec) fail("write", ec.value());
  // Flushed before the rename, or a crash could leave the target's name on incomplete data.
  if (::fsync(fd) != 0) fail("flush", errno);
  // Given up before closing: Linux frees the number even when close fails, and a second close
  // could hit another thread's file.
  cleanup.fd = -1;
  if (::close(fd) != 0) fail("close", errno);
  if (::renameat(folder, temp.c_str(), folder, std::string(name).c_str()) != 0) fail("rename", errno);
  cleanup.done = true;
  // Make the rename itself durable; a failure here loses nothing already visible.
  const int dir = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace varno::platform
