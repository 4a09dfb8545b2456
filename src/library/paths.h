// The models folder and the file paths inside it: where the folder is ("library_dir.txt" in the data
// folder, else <data folder>/models), creating it, the file of one catalog quantisation, the free space
// where a file will go, and a bounded recursive file walk. Plain functions without shared state, safe
// from any thread; "library_dir.txt" is read afresh on every call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace varno {

// The models folder: the trimmed text of <data folder>/library_dir.txt when that file reads, is valid
// UTF-8 and is not blank (taken as written, relative or not); else <data folder>/models. Never fails.
std::filesystem::path library_dir();

// Creates library_dir() with its parents. Throws varno::Error with the system's text on failure.
void ensure_library_dir();

// "<model id with '/' as '_'>-<quant label>.gguf". Outside text cannot lead the name out of the folder:
// every '/' and NUL byte, in the label too, becomes '_', so the result is always one plain file name.
std::string model_file_name(std::string_view model_id, std::string_view quant_label);

// library_dir() joined with model_file_name(...), as UTF-8 text (bytes that are not UTF-8 become
// U+FFFD). Never fails; checks and creates nothing.
std::string model_file_path(std::string_view model_id, std::string_view quant_label);

// Bytes available on the volume that holds `path` (or its nearest existing folder); 0 when that cannot
// be found out. Never fails.
std::uint64_t free_space_at_path(const std::filesystem::path& path);

// Appends to `files` every regular file (links followed) in `folder` and in folders below it down to
// depth - 1 levels, depth first in listing order. Depth 0 adds nothing; folders that cannot be listed
// and entries that cannot be examined are passed over. Never fails.
void collect_files(const std::filesystem::path& folder, unsigned depth,
                   std::vector<std::filesystem::path>& files);

}  // namespace varno
