// The operating system as the machine probe gives it (system_info.h): the distribution from os-release,
// read again only when the file changed, and the kernel from uname.
#include <sys/stat.h>

#include "base/utf8.h"
#include "platform/os_info.h"
#include "probe/system_info.h"

namespace varno {

OsInfoReader::OsInfoReader(SystemPaths paths) : paths_(std::move(paths)) {}

OsInfo OsInfoReader::read() {
  // The file the platform's reading takes: /etc/os-release, else /usr/lib/os-release, unless a test
  // names another.
  const bool real = paths_.os_release == SystemPaths{}.os_release;
  struct stat st {};
  bool found = ::stat(paths_.os_release.c_str(), &st) == 0;
  if (!found && real) found = ::stat("/usr/lib/os-release", &st) == 0;
  FileIdentity id;
  if (found) {
    id = {st.st_dev,          st.st_ino,         st.st_size,        st.st_mtim.tv_sec,
          st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  }
  if (!last_ || *last_ != id) {
    const auto release = !found ? platform::OsRelease{}
                         : real ? platform::read_os_release()
                                : platform::read_os_release(paths_.os_release);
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
