// Writing a whole file so that readers see the old content or the new, never a part. Free functions
// without shared state; safe to call from any thread.
#pragma once

#include <filesystem>
#include <string_view>

namespace varno::platform {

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

}  // namespace varno::platform
