// The interface fallback: every request that no API route matches. It serves the built interface
// files from a folder chosen afresh per request, the folder's index.html for client-side routes, or a
// small built-in page. Always status 200; never an error; no state.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "http/message.h"

namespace varno {

// The content type of a file name by its extension, compared with letter case.
std::string_view content_type_for(std::string_view file_name);

// Where the fallback looks for the interface's folder, in order: VARNO_UI_DIR, "dist" beside the
// program, then <root>/../src/dist.
struct UiLocation {
  std::optional<std::string> ui_dir;             // VARNO_UI_DIR, when valid UTF-8 and not blank
  std::optional<std::filesystem::path> exe_dir;  // none when the running program's folder is unknown
  std::optional<std::filesystem::path> root;     // VARNO_ROOT (valid UTF-8), else the build's source
                                                 // tree; none in a build for packaging without it
};

// VARNO_UI_DIR, the running program's folder, and VARNO_ROOT or the source tree (source_tree_folder).
UiLocation current_ui_location();

// The folder the fallback serves from: `ui_dir` as it is, else exe_dir/dist when it is a folder, else
// root/../src/dist unchecked; none when none of these is there (then every request gets the built-in page).
std::optional<std::filesystem::path> choose_ui_dir(const UiLocation& where);

// The answer for one request target path (no query).
http::Response serve_static_ui(std::string_view path);

http::Handler static_ui_handler();

}  // namespace varno
