/*
 * Turns a request path into a page or asset of the web interface. Each request looks up the
 * interface folder afresh from the environment and the program's location, then tries the file the
 * path names, then index.html, then the page compiled into the program. Each of these answers has
 * status 200, so an unknown path gets the interface instead of a 404.
 */
#include "app/static_ui.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "app/builtin_page.h"
#include "base/utf8.h"
#include "platform/module_loader.h"
#include "platform/source_tree.h"

namespace varno {
namespace fs = std::filesystem;
namespace {

bool is_blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  return true;
}

// None for a missing file, a folder or a failed read, which lets the caller fall through to its
// next choice.
std::optional<std::string> read_whole(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  // Tests `in` and not `ss`: copying an empty file sets the fail bit on `ss`, yet its empty text
  // is a valid result.
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

// A relative path of plain segments: split at "/" and "\", no "." or "..", no ":", not starting with "\".
bool is_plain_relative(std::string_view p) {
  if (p.empty() || p.front() == '\\') return false;
  size_t start = 0;
  // The `<=` also visits the empty segment after a trailing separator; empty segments are
  // accepted. "a/../b" gives "a", then "..", and is refused there.
  while (start <= p.size()) {
    size_t end = p.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = p.size();
    std::string_view seg = p.substr(start, end - start);
    if (seg == "." || seg == ".." || seg.find(':') != std::string_view::npos) return false;
    start = end + 1;
  }
  return true;
}

http::Response builtin_page() {
  return http::make_response(200, "text/html", std::string(kBuiltinPage));
}

}  // namespace

std::string_view content_type_for(std::string_view name) {
  size_t dot = name.rfind('.');
  // The last dot decides: "app.min.js" is a script, while ".css" has its dot at 0 and counts as
  // having no extension. The comparisons below are case-sensitive.
  if (dot == std::string_view::npos || dot == 0 || name == "..") return "application/octet-stream";
  std::string_view ext = name.substr(dot + 1);
  if (!is_valid_utf8(ext)) return "application/octet-stream";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "png") return "image/png";
  if (ext == "json") return "application/json";
  if (ext == "html") return "text/html";
  if (ext == "woff2") return "font/woff2";
  return "application/octet-stream";
}

UiLocation current_ui_location() {
  UiLocation where;
  // A blank or non-UTF-8 value counts as not set, so the later choices still apply.
  if (const char* dir = std::getenv("VARNO_UI_DIR"); dir && is_valid_utf8(dir) && !is_blank(dir)) {
    where.ui_dir = dir;
  }
  std::error_code ec;
  if (fs::path here = platform::program_folder(ec); !here.empty()) where.exe_dir = std::move(here);
  if (const char* r = std::getenv("VARNO_ROOT"); r && is_valid_utf8(r)) {
    where.root = fs::path(r);
  } else {
    where.root = source_tree_folder();
  }
  return where;
}

// The explicit folder wins and is not checked for existence; the program's own "dist" must exist
// to be chosen. The root is the last choice, also unchecked: "/a/app" gives "/a/app/../src/dist".
// A chosen folder that is missing makes the reads fail, which ends in the built-in page.
std::optional<fs::path> choose_ui_dir(const UiLocation& where) {
  if (where.ui_dir) return fs::path(*where.ui_dir);
  std::error_code ec;
  if (where.exe_dir && fs::is_directory(*where.exe_dir / "dist", ec)) return *where.exe_dir / "dist";
  if (where.root) return *where.root / ".." / "src" / "dist";
  return std::nullopt;
}

http::Response serve_static_ui(std::string_view path) {
  if (path.empty()) path = "/";
  // An API path that arrives here never names a file, even if the folder holds an "api" subfolder.
  if (path.size() >= 5 && path.substr(0, 5) == "/api/") return builtin_page();
  const auto chosen = choose_ui_dir(current_ui_location());
  if (!chosen) return builtin_page();
  const fs::path& dir = *chosen;

  // Leading slashes must go: joining `dir` with an absolute path would drop `dir` altogether.
  // "//css/a.css" becomes "css/a.css".
  std::string_view rel = path;
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  if (!rel.empty() && is_plain_relative(rel)) {
    fs::path file = dir / fs::path(std::string(rel));
    if (auto body = read_whole(file)) {
      // The type comes from the last segment alone, so a dot in a folder name, as in "v1.2/app",
      // is not taken for an extension.
      size_t slash = rel.find_last_of("/\\");
      std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
      return http::make_response(200, std::string(content_type_for(name)), std::move(*body));
    }
  }
  // Reached for "/", for a refused path and for a file that could not be read.
  if (auto index = read_whole(dir / "index.html"); index && is_valid_utf8(*index)) {
    return http::make_response(200, "text/html", std::move(*index));
  }
  return builtin_page();
}

http::Handler static_ui_handler() {
  return [](http::Request req) -> boost::asio::awaitable<http::Response> {
    co_return serve_static_ui(req.path);
  };
}

}  // namespace varno
