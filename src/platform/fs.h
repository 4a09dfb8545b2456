// File-system facilities the program needs beyond std::filesystem: free space and volume identity of
// a path that may not exist yet, hard links, atomic file writes, and keeping outside input inside a
// folder. Free functions without shared state; safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/unique_fd.h"

namespace varno::platform {

// The path itself when it is an existing folder, else its nearest existing ancestor folder (relative
// paths start from the working folder). Nothing when not even the root can be reached.
std::optional<std::filesystem::path> nearest_existing_folder(const std::filesystem::path& path);

// Bytes available to this user on the volume holding `path` (or, when it does not exist yet, its
// nearest existing folder): f_bavail * f_frsize. Throws varno::Error naming the path on failure.
uint64_t available_space(const std::filesystem::path& path);

// True when both paths (or their nearest existing folders) lie on one volume (the same st_dev).
// Throws varno::Error naming the path on failure.
bool same_volume(const std::filesystem::path& a, const std::filesystem::path& b);

// A hard link `link_path` to `existing` (link(2)). The error-code form leaves `ec` set (EXDEV across
// volumes, EEXIST when `link_path` exists); the other throws varno::Error with both paths.
void hard_link(const std::filesystem::path& existing, const std::filesystem::path& link_path,
               std::error_code& ec);
void hard_link(const std::filesystem::path& existing, const std::filesystem::path& link_path);

// The content of the file at `path` up to `limit` bytes (all of it by default), read with plain reads
// (no stream machinery: files under /proc report no size); nothing when it cannot be opened or read.
// With `expected_size` (a caller that read the file before) its size is not asked: the first read has
// room for that many bytes and one more. Any size is still read whole.
std::optional<std::string> read_whole_file(const std::filesystem::path& path,
                                           std::size_t limit = static_cast<std::size_t>(-1),
                                           std::optional<std::size_t> expected_size = std::nullopt);

// Writes `content` to `target` so that readers see the old file or the new one, never a part: a
// temporary file with a unique name and owner-only rights in the same folder, written, flushed to disk
// and renamed over the target. The temporary is removed on every failure. The folder must exist.
// Throws varno::Error naming the target.
void write_file_atomically(const std::filesystem::path& target, std::string_view content);

// The same, with the folder given as an open descriptor (O_PATH will do) and the file by its plain name
// in it: nothing on the way is looked up by path again, and a link named `name` is replaced, never
// followed. Errors name `shown` as the target.
void write_file_atomically_at(int folder, std::string_view name, const std::filesystem::path& shown,
                              std::string_view content);

// A file of this process's own for a while: "<prefix>", six random characters and "<suffix>" in `folder`,
// created exclusively (never over a file or a link of that name) with owner-only rights, open for writing,
// and removed again when dropped, whatever way its owner leaves. Moves, never copies; one thread at a time.
class TemporaryFile {
 public:
  // An empty one (no file), with `ec` set, when none can be created.
  static TemporaryFile create(const std::filesystem::path& folder, std::string_view prefix,
                              std::string_view suffix, std::error_code& ec);

  TemporaryFile() = default;
  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  bool valid() const { return fd_.valid(); }
  const std::filesystem::path& path() const { return path_; }
  // Makes `bytes` the whole content (what was there before goes); `ec` holds the failing step's error.
  void replace_content(std::string_view bytes, std::error_code& ec);

 private:
  void remove();

  UniqueFd fd_;
  std::filesystem::path path_;
};

// Opens `relative`, a path of plain names (no "." or ".." part, no leading "/"; empty: the folder
// itself), below the folder open as `folder` (O_PATH will do), following no symbolic link on the way
// and never leaving the folder: openat2 with RESOLVE_BENEATH, RESOLVE_NO_SYMLINKS and
// RESOLVE_NO_MAGICLINKS, or one component at a time with O_NOFOLLOW where the kernel has no openat2.
// So what is opened is what the path names at that moment, below the folder, whatever was swapped in
// since it was checked. `flags` are open(2)'s without O_CREAT (O_CLOEXEC is always added). A link or a
// ".." on the way fails (ELOOP, ENOTDIR or EXDEV); the error is left in `ec`.
UniqueFd open_below(int folder, const std::filesystem::path& relative, int flags, std::error_code& ec);
// The component walk alone (what `open_below` does without openat2), for the tests.
UniqueFd open_below_by_components(int folder, const std::filesystem::path& relative, int flags,
                                  std::error_code& ec);

// Copies the file `source` to `destination`, which must not exist yet, and flushes it to disk. The copy
// is written under a temporary name in the destination's folder (".<name>.partial-" and six random
// characters, created exclusively with owner-only rights and locked while the copy runs) and takes the
// destination's name, with the source's rights under the umask, only once complete and never over a
// file that appeared meanwhile; so a crash at any point leaves nothing under the destination's name.
// Leftovers of copies to the same destination whose process died go first (remove_abandoned_copies).
// On failure `ec` holds the error of the step that failed first (a full volume gives ENOSPC from the
// write; EEXIST when something has the destination's name, which is left alone) and the temporary
// file is gone.
void copy_file_exclusive(const std::filesystem::path& source, const std::filesystem::path& destination,
                         std::error_code& ec);

// Removes the temporary files that copies to `destination` (copy_file_exclusive) left behind when their
// process died: this user's regular files of that name pattern that no running copy holds locked.
void remove_abandoned_copies(const std::filesystem::path& destination);

// True when `path` is `folder` or lies below it, compared part by part (a trailing separator of `folder`
// aside). Both are taken as text, so both should be canonical (or at least lexically normal).
bool is_within(const std::filesystem::path& folder, const std::filesystem::path& path);

// `folder` joined with `relative` (a path from outside input) when the result stays inside `folder`;
// nothing otherwise. Refused: an empty text, a NUL byte, an absolute path, any ".." part, a path that
// names the folder itself, and, where the folder exists, one whose existing part leads out of it
// through a symbolic link. The check holds for the file system as it is at the call.
std::optional<std::filesystem::path> path_inside(const std::filesystem::path& folder,
                                                 std::string_view relative);

}  // namespace varno::platform
