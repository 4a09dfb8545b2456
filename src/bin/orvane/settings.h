// The generator's fixed settings and small shared helpers: the catalog folder, the model hub's origin,
// the operating system's error text, and whole-file reads and writes that report it. Pure or
// blocking functions, safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace orvane {

// The source tree's folder "catalog", fixed when the program is built. VARNO_CATALOG_DIR, when set and
// not empty, replaces it: an override for maintainers and tests, never needed in normal use.
std::filesystem::path catalog_dir();

// The model hub's origin, with no trailing "/" (the discovery module's setting, VARNO_HUB_BASE_URL).
std::string hub_origin();

// The whole file; throws varno::Error with the system's text ("... (os error N)", platform::os_error_text)
// on failure.
std::string read_whole_file(const std::filesystem::path& path);
// Creates or truncates `path` and writes `bytes`; never creates folders. Throws like read_whole_file.
// `no_follow`: refuses a symbolic link at `path` (for fixed names in the shared temporary folder).
void write_whole_file(const std::filesystem::path& path, std::string_view bytes, bool no_follow = false);

// The label of a model file: the text after the last "-" of the name without ".gguf", or "Q?" when
// the name does not end in ".gguf".
std::string label_from_file(std::string_view file);

}  // namespace orvane
