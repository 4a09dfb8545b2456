/*
 * Settles where model files live and what they are called, and has helpers that measure free space
 * and list files. The folder is worked out afresh on each call, so a changed library_dir.txt
 * counts from the next call on.
 */
#include "library/paths.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "base/error.h"
#include "base/paths.h"
#include "base/text.h"
#include "base/utf8.h"
#include "platform/volume.h"

namespace fs = std::filesystem;

namespace varno {

fs::path library_dir() {
  const fs::path data = data_dir();
  std::ifstream in(data / "library_dir.txt", std::ios::binary);
  if (in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that fails to read, is not UTF-8 or is blank counts as no setting, and the default
    // folder is used.
    if (!in.bad() && is_valid_utf8(text)) {
      std::string_view trimmed = trim_white_space(text);
      if (!trimmed.empty()) return fs::path(std::string(trimmed));
    }
  }
  return data / "models";
}

void ensure_library_dir() {
  std::error_code ec;
  fs::create_directories(library_dir(), ec);
  if (ec) throw Error(ec.message());
}

// "org/model" with "Q4" gives "org_model-Q4.gguf"; replacing '/' keeps the name a single path
// component.
std::string model_file_name(std::string_view model_id, std::string_view quant_label) {
  std::string name;
  name.reserve(model_id.size() + quant_label.size() + 6);
  auto append_clean = [&name](std::string_view part) {
    for (char c : part) name.push_back(c == '/' || c == '\0' ? '_' : c);
  };
  append_clean(model_id);
  name.push_back('-');
  append_clean(quant_label);
  name += ".gguf";
  return name;
}

std::string model_file_path(std::string_view model_id, std::string_view quant_label) {
  return to_valid_utf8((library_dir() / model_file_name(model_id, quant_label)).string());
}

std::uint64_t free_space_at_path(const fs::path& path) {
  try {
    return platform::available_space(path);
  } catch (const std::exception&) {
    // Zero also stands for a failed query, so callers cannot tell it from a full volume.
    return 0;
  }
}

// Appends to files without clearing it. Depth 1 takes only the folder's own files, 2 adds those
// one level down; since links are followed, the limit also ends a link cycle.
void collect_files(const fs::path& folder, unsigned depth, std::vector<fs::path>& files) {
  if (depth == 0) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const fs::path entry = it->path();
    std::error_code status_ec;
    const fs::file_status status = fs::status(entry, status_ec);  // follows links
    if (status_ec) continue;
    if (fs::is_directory(status)) {
      collect_files(entry, depth - 1, files);
    } else if (fs::is_regular_file(status)) {
      files.push_back(entry);
    }
  }
}

}  // namespace varno
