/*
 * Creates uniquely named files that are deleted when their owning object goes away. The static
 * create opens the folder, and create_temporary tries random names inside it until one is new. The
 * object then holds descriptor and path together, and a non-empty path is what obliges remove to
 * unlink. Moving hands that duty over by emptying the source's path.
 */
#include "platform/temporary_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "platform/file_io.h"
#include "platform/fs_support.h"

namespace fs = std::filesystem;

namespace varno::platform {

namespace fs_support {

int create_temporary(int folder, std::string_view prefix, std::string& temp, std::string_view suffix) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
    temp = std::string(prefix);
    // The -1 leaves out the terminating NUL, so 62 letters remain: a byte of 200 gives index 14,
    // 'O'.
    for (unsigned char r : random) temp.push_back(kLetters[r % (sizeof kLetters - 1)]);
    temp += suffix;
    // O_EXCL makes an existing name fail with EEXIST, which leads to another attempt; any other
    // error ends the search.
    const int fd = ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace fs_support

TemporaryFile TemporaryFile::create(const fs::path& folder, std::string_view prefix, std::string_view suffix,
                                    std::error_code& ec) {
  ec.clear();
  TemporaryFile file;
  const UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  std::string name;
  if (dir.valid()) file.fd_.reset(fs_support::create_temporary(dir.get(), prefix, name, suffix));
  if (!file.fd_.valid()) {
    ec.assign(errno != 0 ? errno : EIO, std::generic_category());
    return file;
  }
  // Set only on success, so a failed create leaves nothing to unlink.
  file.path_ = folder / name;
  return file;
}

TemporaryFile::TemporaryFile(TemporaryFile&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, fs::path())) {}

TemporaryFile& TemporaryFile::operator=(TemporaryFile&& other) noexcept {
  if (this != &other) {
    // The file held so far is deleted before its path is overwritten.
    remove();
    fd_ = std::move(other.fd_);
    path_ = std::exchange(other.path_, fs::path());
  }
  return *this;
}

TemporaryFile::~TemporaryFile() {
  remove();
}

void TemporaryFile::remove() {
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

void TemporaryFile::replace_content(std::string_view bytes, std::error_code& ec) {
  ec.clear();
  if (!fd_.valid()) return ec.assign(EBADF, std::generic_category());
  // Truncating keeps the file offset, so without the seek a rewrite after 10 bytes would begin
  // with 10 zero bytes.
  if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0) {
    return ec.assign(errno, std::generic_category());
  }
  write_all(fd_.get(), bytes, ec);
}

}  // namespace varno::platform
