// The interface fallback: every request that no API route matches. It serves the built interface
// files from a folder chosen afresh per request, the folder's index.html for client-side routes, or a
// small built-in page. Always status 200; never an error; no state.
#pragma once

#include <filesystem>
#include <string_view>

#include "http/message.h"

namespace varno {

// The content type of a file name by its extension, compared with letter case.
std::string_view content_type_for(std::string_view file_name);

// The folder the fallback serves from: VARNO_UI_DIR, else "dist" beside the program, else
// <root>/../src/dist with root VARNO_ROOT or the project folder of the build.
std::filesystem::path choose_ui_dir();

// The answer for one request target path (no query).
http::Response serve_static_ui(std::string_view path);

http::Handler static_ui_handler();

}  // namespace varno
