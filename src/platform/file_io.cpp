#include "platform/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace varno::platform {

void write_all(int fd, std::string_view bytes, std::error_code& ec) {
  ec.clear();
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ec.assign(errno, std::generic_category());
    if (n == 0) return ec.assign(EIO, std::generic_category());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path, std::size_t limit,
                                           std::optional<std::size_t> expected_size) {
  std::error_code ec;
  return read_whole_file(path, ec, limit, expected_size);
}

std::optional<std::string> read_whole_file(const std::filesystem::path& path, std::error_code& ec,
                                           std::size_t limit, std::optional<std::size_t> expected_size) {
  ec.clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ec.assign(errno, std::generic_category());
    return std::nullopt;
  }
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_on_exit{fd};
  // Read straight into the text, first with room for the whole file and a byte more, so a file of the
  // size expected takes one read and the read that finds its end; a file without a size (as in /proc)
  // is read 16 KiB at a time.
  constexpr std::size_t kChunk = 16384;
  std::size_t room = kChunk;
  struct stat st {};
  if (expected_size) {
    room = *expected_size + 1;
  } else if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    room = static_cast<std::size_t>(st.st_size) + 1;
  }
  std::string text;
  while (text.size() < limit) {
    const std::size_t at = text.size();
    const std::size_t want = std::min(limit - at, at < room ? room - at : kChunk);
    text.resize(at + want);
    const ssize_t n = ::read(fd, text.data() + at, want);
    text.resize(at + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0) {
      if (errno == EINTR) continue;
      ec.assign(errno, std::generic_category());
      return std::nullopt;
    }
    if (n == 0) break;
  }
  return text;
}

}  // namespace varno::platform
