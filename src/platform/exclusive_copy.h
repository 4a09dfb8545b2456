// Copying a file to a name nothing has yet, so that a crash at any point leaves nothing under that name.
// Free functions without shared state; safe to call from any thread.
#pragma once

#include <filesystem>
#include <system_error>

namespace varno::platform {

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

}  // namespace varno::platform
