#include "library/relocate.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "base/error.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "db/database.h"
#include "library/paths.h"
#include "platform/atomic_write.h"
#include "platform/exclusive_copy.h"

namespace fs = std::filesystem;

namespace varno {
namespace {

struct Move {
  InstalledModel model;
  fs::path source;
  fs::path destination;
  bool in_place = false;  // the file already is the destination
};

bool exists_following_links(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  return !ec && fs::exists(st);
}

bool taken(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

[[noreturn]] void refuse_clash(const fs::path& destination) {
  throw Error("a file already exists at " + to_valid_utf8(destination.string()) + "; refusing to replace it");
}

// The planned moves, in listing order, after the check that no destination is taken.
std::vector<Move> plan_moves(const std::vector<InstalledModel>& models, const fs::path& new_dir) {
  std::vector<Move> moves;
  std::set<fs::path> destinations;
  // A path another row holds cannot become this model's path (the column is unique): moving the file
  // first and failing on the row would leave the file in the new folder and the row pointing nowhere.
  std::set<std::string> row_paths;
  for (const auto& model : models) row_paths.insert(model.path);
  for (const auto& model : models) {
    Move m{model, fs::path(model.path), {}, false};
    if (!exists_following_links(m.source)) continue;
    const fs::path name = m.source.filename();
    if (name.empty() || name == "." || name == "..") continue;
    m.destination = new_dir / name;
    if (taken(m.destination)) {
      std::error_code ec;
      m.in_place = fs::equivalent(m.source, m.destination, ec) && !ec;
      if (!m.in_place) refuse_clash(m.destination);
    }
    if (!destinations.insert(m.destination).second) refuse_clash(m.destination);
    const std::string text = to_valid_utf8(m.destination.string());
    if (text != model.path && row_paths.count(text) != 0) refuse_clash(m.destination);
    moves.push_back(std::move(m));
  }
  return moves;
}

// A rename that never replaces; on any other failure a copy, then the source's removal (which may fail
// when the file is held open: the source then stays behind).
void move_file(const fs::path& source, const fs::path& destination) {
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno == EEXIST) refuse_clash(destination);
  std::error_code ec;
  platform::copy_file_exclusive(source, destination, ec);  // a partial copy is not left behind
  if (ec) throw Error(ec.message());
  fs::remove(source, ec);
}

}  // namespace

std::uint64_t relocate_library(Database& db, const std::string& new_dir) {
  if (new_dir.empty()) throw Error("new library path is empty");
  const fs::path dir(new_dir);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw Error(ec.message());

  const std::vector<Move> moves = plan_moves(db.list_installed(), dir);
  std::uint64_t count = 0;
  for (const Move& m : moves) {
    if (!m.in_place) move_file(m.source, m.destination);
    db.update_installed_path(m.model.id, to_valid_utf8(m.destination.string()));
    ++count;
  }

  const fs::path data = data_dir();
  fs::create_directories(data, ec);
  if (ec) throw Error(ec.message());
  platform::write_file_atomically(data / "library_dir.txt", new_dir);
  return count;
}

}  // namespace varno
