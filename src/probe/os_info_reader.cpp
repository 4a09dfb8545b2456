// The operating system as the machine probe gives it (system_info.h): the distribution from os-release,
// read again only when the file changed, and the kernel from uname.
#include <sys/stat.h>

#include "base/utf8.h"
#include "platform/os_info.h"
#include "probe/system_info.h"

namespace varno {

OsInfoReader::OsInfoReader(SystemPaths paths) : paths_(std::move(paths)) {}

OsInfo OsInfoReader::read() {
  // The system's file as the platform finds it, unless a test names another.
  struct stat st {};
  std::optional<std::filesystem::path> file;
  if (paths_.os_release == SystemPaths{}.os_release) {
    file = platform::find_os_release(st);
  } else if (::stat(paths_.os_release.c_str(), &st) == 0) {
    file = paths_.os_release;
  }
  FileIdentity id;
  if (file) {
    id = {st.st_dev,          st.st_ino,         st.st_size,        st.st_mtim.tv_sec,
          st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  }
  if (!last_ || *last_ != id) {
    const auto release = file ? platform::read_os_release(*file) : platform::OsRelease{};
    version_ = to_valid_utf8(release.description().value_or(""));
    last_ = id;
  }
  OsInfo os;
  os.name = "Linux";
  os.version = version_;
  os.host_name = "Unknown";
  if (const auto kernel = platform::read_kernel_info()) {
    if (is_valid_utf8(kernel->release)) os.kernel_version = kernel->release;
    if (is_valid_utf8(kernel->host_name)) os.host_name = kernel->host_name;
  }
  return os;
}

OsInfo read_os_info(const SystemPaths& paths) {
  return OsInfoReader(paths).read();
}

}  // namespace varno
