// The library routes, called as the router calls them.
#include "library/endpoints.h"

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "db/database.h"
#include "support/temp_home.h"

namespace varno {
namespace {

namespace fs = std::filesystem;

// A fresh home, a database file inside it and an empty kept list for each test. home is declared
// first because state's initializer opens varno.db under it. The remaining AppState initializers
// are null, so the routes called here have to work from the database alone.
class LibraryRoutes : public ::testing::Test {
 protected:
  // Writes the row but no file. A test that needs the file creates it at the returned path, which
  // is the id plus .gguf inside the home.
  InstalledModel add(const std::string& id, std::optional<std::string> arch, const std::string& when) {
    InstalledModel m;
    m.id = id;
    m.model_id = "m-" + id;
    m.quant_label = "Q4";
    m.path = (home.path() / (id + ".gguf")).string();
    m.bytes = 3;
    m.sha256 = "s";
    m.installed_at = parse_rfc3339(when).value();
    m.architecture = std::move(arch);
    state.db->upsert_installed(m);
    return m;
  }
  // EXPECT, unlike ASSERT, can be used in a helper that returns a value. On a wrong status it
  // prints the body, and a missing "data" key throws, which fails the test too.
  nlohmann::json data_of(const http::Response& r) {
    EXPECT_EQ(r.status, 200u) << r.body_text();
    return nlohmann::json::parse(r.body_text()).at("data");
  }
  // Another connection to the same file, as another program (or a user's tool) would write it.
  void sql(const std::string& statement) {
    // Without the create flag a wrong path fails here instead of making a new, empty database.
    SQLite::Database other(state.db->path().string(), SQLite::OPEN_READWRITE);
    // Waits up to 5 s for a lock held by another connection instead of failing at once.
    other.setBusyTimeout(5000);
    other.exec(statement);
  }
  http::Request with_id(const std::string& id) {
    http::Request req;
    req.params = {{"id", id}};
    return req;
  }

  testing::TempHome home;
  AppState state{Database::open_file(home.path() / "varno.db"), nullptr, nullptr, nullptr};
  KeptText kept;
};

TEST_F(LibraryRoutes, ListsNewestFirstWithRuntimeSupport) {
  EXPECT_EQ(data_of(list_library(state, {}, kept)), nlohmann::json::array());
  add("known", "LLAMA", "2026-01-01T00:00:00Z");
  add("unknown", "qwen3moe", "2026-01-03T00:00:00Z");
  add("none", std::nullopt, "2026-01-02T00:00:00Z");
  add("empty", "", "2025-12-31T00:00:00Z");
  auto list = data_of(list_library(state, {}, kept));
  ASSERT_EQ(list.size(), 4u);
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& m : list) got.emplace_back(m.at("id"), m.at("needsNewerRuntime"));
  // The rows went in out of date order, so this order has to come from installedAt. "LLAMA" shows
  // that case is ignored. A null architecture raises no flag, while an empty string is treated
  // like an unknown name.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                     {"unknown", true}, {"none", false}, {"known", false}, {"empty", true}}));
}

// The list is kept between writes, so each write must show in the very next answer: the routes' own,
// the handle's (a finished download), and rows another connection changes.
TEST_F(LibraryRoutes, ListIsKeptUntilTheNextWrite) {
  add("one", "llama", "2026-01-01T00:00:00Z");
  const http::Response first = list_library(state, {}, kept);
  // An equal shared_body shows that the second call reused the first answer instead of building
  // its own.
  EXPECT_EQ(list_library(state, {}, kept).shared_body, first.shared_body);
  EXPECT_EQ(kept_library(state, {}, kept)->shared_body, first.shared_body);

  add("two", "llama", "2026-01-02T00:00:00Z");
  // kept_library does not rebuild a stale list, it answers nothing; the list_library call after it
  // builds and keeps the new one.
  EXPECT_EQ(kept_library(state, {}, kept), std::nullopt);
  EXPECT_EQ(data_of(list_library(state, {}, kept)).size(), 2u);
  EXPECT_EQ(delete_installed_model(state, with_id("two")).status, 200u);
  EXPECT_EQ(data_of(list_library(state, {}, kept)).size(), 1u);

  // This write bypasses state.db, so a flag set by the handle's own writes would not be enough to
  // notice it.
  sql("UPDATE installed_models SET architecture = 'qwen3moe' WHERE id = 'one'");
  EXPECT_EQ(kept_library(state, {}, kept), std::nullopt);
  EXPECT_EQ(data_of(list_library(state, {}, kept))[0].at("needsNewerRuntime"), true);
  sql("INSERT INTO installed_models (id, model_id, quant_label, path, bytes, sha256, source, installed_at) "
      "VALUES ('outside', 'm', 'Q8', '/m.gguf', 1, 's', 'downloaded', '2026-03-01T00:00:00+00:00')");
  auto list = data_of(list_library(state, {}, kept));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].at("id"), "outside");
  // The row was stored with +00:00 and is answered with Z, so the time is parsed and written anew.
  EXPECT_EQ(list[0].at("installedAt"), "2026-03-01T00:00:00Z");
  sql("DELETE FROM installed_models");
  EXPECT_EQ(data_of(list_library(state, {}, kept)), nlohmann::json::array());

  // A stored time that does not read is answered as the time of each request: that list is not kept.
  add("late", "llama", "2026-01-01T00:00:00Z");
  sql("UPDATE installed_models SET installed_at = 'garbage'");
  const http::Response unread = list_library(state, {}, kept);
  EXPECT_EQ(data_of(unread).size(), 1u);
  EXPECT_NE(list_library(state, {}, kept).shared_body, unread.shared_body);
  EXPECT_EQ(kept_library(state, {}, kept), std::nullopt);
}

TEST_F(LibraryRoutes, DeleteRemovesFileThenRow) {
  auto m = add("one", "llama", "2026-01-01T00:00:00Z");
  testing::write_file(m.path, "abc");
  EXPECT_EQ(delete_installed_model(state, with_id("one")).status, 200u);
  EXPECT_FALSE(fs::exists(m.path));
  EXPECT_FALSE(state.db->get_installed("one"));
  // Caught by hand, because the message is checked as well as the throw.
  try {
    delete_installed_model(state, with_id("one"));
    ADD_FAILURE() << "deleted twice";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "model not found: one");
  }

  add("gone", "llama", "2026-01-01T00:00:00Z");  // its file was never there
  EXPECT_EQ(delete_installed_model(state, with_id("gone")).status, 200u);
  EXPECT_FALSE(state.db->get_installed("gone"));

  auto stuck = add("stuck", "llama", "2026-01-01T00:00:00Z");
  testing::write_file(fs::path(stuck.path) / "inside", "x");  // a folder that cannot be removed
  // The file goes first, so a failed removal leaves the row in place and the model can still be
  // listed and deleted later.
  EXPECT_THROW(delete_installed_model(state, with_id("stuck")), std::exception);
  EXPECT_TRUE(state.db->get_installed("stuck"));
}

TEST_F(LibraryRoutes, Folder) {
  // The fresh home holds no library_dir.txt, so the default folder is answered.
  EXPECT_EQ(data_of(get_library_dir(state, {})), (home.data_dir() / "models").string());
}

}  // namespace
}  // namespace varno
