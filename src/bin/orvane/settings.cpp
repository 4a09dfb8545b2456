/*
 * Locates the catalog folder and the hub origin, and reads and writes whole files through raw
 * descriptors so that a failure carries the text for its errno.
 */
#include "orvane/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/error.h"
#include "discovery/hub_client.h"
#include "platform/file_io.h"
#include "platform/os_error.h"

namespace orvane {

using varno::platform::os_error_text;

std::filesystem::path catalog_dir() {
  const char* over = std::getenv("VARNO_CATALOG_DIR");
  // An empty variable counts as unset. A relative folder is resolved against the working directory
  // at the time of the call.
  if (over != nullptr && *over != '\0') return std::filesystem::absolute(over);
  return ORVANE_CATALOG_DIR;
}

std::string hub_origin() {
  return varno::hub_base_url();
}

std::string read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw varno::Error(os_error_text(errno));
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before it delivered data, so the same read is tried again.
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      throw varno::Error(os_error_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

void write_whole_file(const std::filesystem::path& path, std::string_view bytes, bool no_follow) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0), 0644);
  if (fd < 0) throw varno::Error(os_error_text(errno));
  std::error_code ec;
  varno::platform::write_all(fd, bytes, ec);
  if (ec) {
    ::close(fd);
    throw varno::Error(os_error_text(ec));
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) throw varno::Error(os_error_text(errno));
}

std::string label_from_file(std::string_view file) {
  constexpr std::string_view ext = ".gguf";
  // The comparison is case-sensitive: "m-Q8_0.GGUF" gives "Q?".
  if (file.size() < ext.size() || file.substr(file.size() - ext.size()) != ext) return "Q?";
  const std::string_view stem = file.substr(0, file.size() - ext.size());
  const auto dash = stem.rfind('-');
  // "m-1B-Q8_0.gguf" gives "Q8_0"; a stem without a dash is returned whole.
  return std::string(dash == std::string_view::npos ? stem : stem.substr(dash + 1));
}

}  // namespace orvane
