// Facts of the volume a path lies on, also for a path that does not exist yet (its nearest existing
// folder stands for it): free space and identity, and hard links, which hold on one volume only. Free
// functions without shared state; safe to call from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <system_error>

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

}  // namespace varno::platform
