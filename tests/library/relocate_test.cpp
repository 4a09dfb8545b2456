// Moving the library on real files and a real database: moves and row updates, missing files, the
// switch of the models folder, refusals that replace nothing, copies across volumes, a copy that fails
// part-way and one killed part-way.
#include "library/relocate.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/runtime.h"
#include "db/database.h"
#include "library/endpoints.h"
#include "library/paths.h"
#include "support/faults.h"
#include "support/temp_home.h"

namespace varno {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

class Relocate : public ::testing::Test {
 protected:
  // A row for `file`, written with `content` unless it is empty; later calls are older.
  InstalledModel add(const std::string& id, const fs::path& file, const std::string& content = "gguf") {
    if (!content.empty()) write_file(file, content + id);
    InstalledModel m;
    m.id = id;
    m.model_id = "m/" + id;
    m.quant_label = "Q4";
    m.path = file.string();
    m.installed_at = parse_rfc3339("2026-01-01T00:00:00Z").value() - std::chrono::seconds(rows_++);
    db->upsert_installed(m);
    return m;
  }
  std::string path_of(const std::string& id) { return db->get_installed(id)->path; }
  std::string error_of(const std::string& dir) {
    try {
      relocate_library(*db, dir);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
  fs::path dir_file() const { return home.data_dir() / "library_dir.txt"; }
  // A folder on a second volume (tmpfs), removed after the test; empty when there is none.
  fs::path far_folder() {
    std::error_code ec;
    if (!fs::is_directory("/dev/shm", ec)) return {};
    far_ = fs::path("/dev/shm") / ("varno-relocate-" + std::to_string(::getpid()));
    return far_;
  }
  void TearDown() override {
    std::error_code ec;
    if (!far_.empty()) fs::remove_all(far_, ec);
  }

  testing::TempHome home;
  std::shared_ptr<Database> db = Database::open();
  fs::path old_dir = home.path() / "old";
  int rows_ = 0;
  fs::path far_;
};

TEST_F(Relocate, MovesEveryExistingFileAndSwitchesTheFolder) {
  add("a", old_dir / "a.gguf");
  add("b", old_dir / "sub" / "b.gguf");
  add("gone", old_dir / "gone.gguf", "");
  const fs::path target = home.path() / "new" / "deeper";

  EXPECT_EQ(relocate_library(*db, target.string()), 2u);
  EXPECT_EQ(read_file(target / "a.gguf"), "ggufa");
  EXPECT_EQ(read_file(target / "b.gguf"), "ggufb");
  EXPECT_FALSE(fs::exists(old_dir / "a.gguf"));
  EXPECT_EQ(path_of("a"), (target / "a.gguf").string());
  EXPECT_EQ(path_of("b"), (target / "b.gguf").string());
  EXPECT_EQ(path_of("gone"), (old_dir / "gone.gguf").string());
  EXPECT_EQ(read_file(dir_file()), target.string());
  EXPECT_EQ(library_dir(), target);

  // Relocating onto the folder the files already are in moves nothing and loses nothing.
  EXPECT_EQ(relocate_library(*db, target.string()), 2u);
  EXPECT_EQ(read_file(target / "a.gguf"), "ggufa");
}

TEST_F(Relocate, EmptyPathAndEmptyLibrary) {
  EXPECT_EQ(error_of(""), "new library path is empty");
  EXPECT_FALSE(fs::exists(dir_file()));

  const fs::path target = home.path() / "empty";
  EXPECT_EQ(relocate_library(*db, target.string()), 0u);
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_EQ(read_file(dir_file()), target.string());

  write_file(home.path() / "plain", "x");
  EXPECT_NE(error_of((home.path() / "plain" / "sub").string()), "");  // a file in the way
  EXPECT_EQ(read_file(dir_file()), target.string());
}

TEST_F(Relocate, NeverReplacesAFileAndRefusesBeforeMoving) {
  const fs::path target = home.path() / "new";
  // "a" (newest) would move first if the run were not refused up front.
  add("a", old_dir / "a.gguf");
  add("b", old_dir / "b.gguf");

  // A user's file with the same name.
  write_file(target / "b.gguf", "mine");
  EXPECT_EQ(error_of(target.string()),
            "a file already exists at " + (target / "b.gguf").string() + "; refusing to replace it");
  EXPECT_EQ(read_file(target / "b.gguf"), "mine");
  EXPECT_EQ(path_of("a"), (old_dir / "a.gguf").string());
  EXPECT_TRUE(fs::exists(old_dir / "a.gguf"));
  fs::remove(target / "b.gguf");

  // Two models with one file name from different folders.
  add("a2", old_dir / "other" / "a.gguf");
  EXPECT_NE(error_of(target.string()), "");
  EXPECT_TRUE(fs::exists(old_dir / "a.gguf"));
  EXPECT_TRUE(fs::exists(old_dir / "other" / "a.gguf"));
  db->delete_installed("a2");

  // Another row already holds the destination path (its file is gone).
  add("ghost", target / "b.gguf", "");
  EXPECT_NE(error_of(target.string()), "");
  EXPECT_EQ(path_of("b"), (old_dir / "b.gguf").string());
  EXPECT_TRUE(fs::exists(old_dir / "b.gguf"));
  EXPECT_FALSE(fs::exists(dir_file()));
}

TEST_F(Relocate, CopiesAcrossVolumesAndStopsAtAFailedCopy) {
  const fs::path far = far_folder();
  if (far.empty()) GTEST_SKIP() << "no second volume";

  add("a", old_dir / "a.gguf");
  fs::create_directories(old_dir / "b.gguf");  // a folder: the rename fails across volumes, so does the copy
  add("b", old_dir / "b.gguf", "");
  add("c", old_dir / "c.gguf");

  EXPECT_NE(error_of(far.string()), "");
  EXPECT_EQ(read_file(far / "a.gguf"), "ggufa");
  EXPECT_FALSE(fs::exists(old_dir / "a.gguf"));
  EXPECT_EQ(path_of("a"), (far / "a.gguf").string());
  EXPECT_FALSE(fs::exists(far / "b.gguf"));
  EXPECT_EQ(path_of("b"), (old_dir / "b.gguf").string());
  EXPECT_EQ(path_of("c"), (old_dir / "c.gguf").string());
  EXPECT_TRUE(fs::exists(old_dir / "c.gguf"));
  EXPECT_FALSE(fs::exists(dir_file()));

  fs::remove(old_dir / "b.gguf");
  EXPECT_EQ(relocate_library(*db, far.string()), 2u);
  EXPECT_EQ(read_file(far / "c.gguf"), "ggufc");
  EXPECT_FALSE(fs::exists(old_dir / "c.gguf"));
}

TEST_F(Relocate, ACopyKilledPartWayDoesNotBlockTheRetry) {
  const fs::path far = far_folder();
  if (far.empty()) GTEST_SKIP() << "no second volume";
  const std::string big(3 << 20, 'm');
  add("a", old_dir / "a.gguf", big);

  EXPECT_EQ(testing::run_killed_past_file_size(1 << 20,
                                               [&] {
                                                 auto own = Database::open();  // none shared across fork
                                                 relocate_library(*own, far.string());
                                               }),
            SIGKILL);
  EXPECT_EQ(path_of("a"), (old_dir / "a.gguf").string());
  EXPECT_EQ(relocate_library(*db, far.string()), 1u);
  EXPECT_EQ(read_file(far / "a.gguf"), big + "a");
  EXPECT_FALSE(fs::exists(old_dir / "a.gguf"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(far)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"a.gguf"});
}

TEST_F(Relocate, HandlerAnswersTheFolderReadBack) {
  add("a", old_dir / "a.gguf");
  const fs::path target = home.path() / "new";
  Runtime rt{1};
  auto call = [&](const std::string& path) {
    http::Request req;
    req.headers.add("Content-Type", "application/json");
    req.body = nlohmann::json{{"path", path}}.dump();
    AppState state;
    state.db = db;
    std::string out;
    rt.block_on([&]() -> boost::asio::awaitable<void> {
      try {
        out = (co_await request_library_relocate(state, req)).body;
      } catch (const std::exception& e) {
        out = e.what();
      }
    }());
    return out;
  };
  EXPECT_EQ(call(target.string() + " \n"),
            R"({"ok":true,"data":{"libraryDir":")" + target.string() + R"(","movedFiles":1},"error":null})");
  EXPECT_EQ(read_file(dir_file()), target.string() + " \n");
  EXPECT_EQ(call(""), "new library path is empty");
}

}  // namespace
}  // namespace varno
