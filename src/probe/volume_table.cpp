// The volume table of the machine probe (system_info.h): local volumes from the mount table, their sizes
// and each disk's rotational flag.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string_view>

#include "base/text.h"
#include "base/unique_fd.h"
#include "base/utf8.h"
#include "probe/system_files.h"
#include "probe/system_info.h"

namespace varno {
namespace {

namespace fs = std::filesystem;
using system_files::for_each_line;
using system_files::read_text;

// A mount-table field with the kernel's octal escapes (\040 for a space) decoded.
std::string unescape_mount_field(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3' && s[i + 2] >= '0' &&
        s[i + 2] <= '7' && s[i + 3] >= '0' && s[i + 3] <= '7') {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Read-only images and optical media, which are no volumes to keep models on.
bool is_image_file_system(std::string_view type) {
  return type == "squashfs" || type == "iso9660" || type == "udf" || type == "erofs";
}

// A disk's rotational flag, opened to be read on every call: a whole disk has its own queue; a partition
// shares the queue of the disk it belongs to. An invalid descriptor when neither file opens.
UniqueFd open_rotational_flag(const fs::path& block_dir) {
  for (const auto& queue : {block_dir / "queue/rotational", block_dir / "../queue/rotational"}) {
    UniqueFd fd(::open(queue.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.valid()) return fd;
  }
  return UniqueFd();
}

// "SSD" or "HDD" from the flag's current text; nothing when it reads as neither.
std::optional<std::string> rotational_kind(const UniqueFd& flag) {
  if (!flag.valid()) return std::nullopt;
  char buf[16];
  const ssize_t n = ::pread(flag.get(), buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  const auto v = trim(std::string_view(buf, static_cast<size_t>(n)));
  if (v == "0") return "SSD";
  if (v == "1") return "HDD";
  return std::nullopt;
}

// User-space file systems, whose measuring waits on the program that serves them.
bool is_user_space_file_system(std::string_view type) {
  return type == "fuse" || type == "fuseblk" || type.starts_with("fuse.");
}

}  // namespace

struct VolumeTable::Volume {
  std::string mount_text;  // the mount point as the answer gives it
  fs::path mount;
  // The disk's rotational flag by its name under /sys/class/block, then by the file system's device
  // number under /sys/dev/block (names like /dev/root have no node of their own).
  UniqueFd by_name;
  UniqueFd by_number;
};

VolumeTable::VolumeTable(SystemPaths paths) : paths_(std::move(paths)) {}
VolumeTable::~VolumeTable() = default;

bool VolumeTable::table_changed() {
  return !read_once_ || watch_.changed();
}

void VolumeTable::read_table() {
  // The watch opens before the table is read, so a change made after this reading is seen next time.
  if (!watch_.valid() && paths_.proc.native() == "/proc") watch_.open();
  read_once_ = true;
  volumes_.clear();
  user_space_ = false;
  const auto table = read_text(paths_.proc / "self/mounts");
  if (!table) return;
  std::set<std::string> devices;
  for_each_line(*table, [&](std::string_view line) {
    std::string_view fields[3];
    for (auto& field : fields) {
      line = trim(line);
      const auto space = line.find_first_of(" \t");
      field = line.substr(0, space);
      line.remove_prefix(std::min(line.size(), space));
    }
    const auto device = unescape_mount_field(fields[0]);
    if (!device.starts_with("/dev/") || is_image_file_system(fields[2])) return;
    std::error_code ec;
    auto canonical = fs::canonical(device, ec);
    if (!devices.insert(ec ? device : canonical.string()).second) return;

    Volume v;
    v.mount = unescape_mount_field(fields[1]);
    v.mount_text = to_valid_utf8(v.mount.string());
    const auto name = (ec ? fs::path(device) : canonical).filename();
    if (!name.empty()) v.by_name = open_rotational_flag(paths_.sys / "class/block" / name);
    struct stat st {};
    if (::stat(v.mount.c_str(), &st) == 0 && major(st.st_dev) != 0) {
      const auto id = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
      v.by_number = open_rotational_flag(paths_.sys / "dev/block" / id);
    }
    if (is_user_space_file_system(fields[2])) user_space_ = true;
    volumes_.push_back(std::move(v));
  });
}

std::vector<DiskInfo> VolumeTable::list() {
  if (table_changed()) read_table();
  std::vector<DiskInfo> disks;
  disks.reserve(volumes_.size());
  for (const auto& v : volumes_) {
    DiskInfo disk;
    disk.mount = v.mount_text;
    struct statvfs st {};
    if (::statvfs(v.mount.c_str(), &st) == 0) {
      disk.total_bytes = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
      disk.free_bytes = static_cast<uint64_t>(st.f_bfree) * st.f_frsize;
    }
    auto kind = rotational_kind(v.by_name);
    if (!kind) kind = rotational_kind(v.by_number);
    disk.kind = kind.value_or("Unknown(-1)");
    disks.push_back(std::move(disk));
  }
  return disks;
}

std::vector<DiskInfo> list_volumes(const SystemPaths& paths) {
  return VolumeTable(paths).list();
}

}  // namespace varno
