// The library routes, called as the router calls them.
#include "library/endpoints.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "db/database.h"
#include "support/temp_home.h"

namespace varno {
namespace {

namespace fs = std::filesystem;

class LibraryRoutes : public ::testing::Test {
 protected:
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
  nlohmann::json data_of(const http::Response& r) {
    EXPECT_EQ(r.status, 200u) << r.body;
    return nlohmann::json::parse(r.body).at("data");
  }
  http::Request with_id(const std::string& id) {
    http::Request req;
    req.params = {{"id", id}};
    return req;
  }

  testing::TempHome home;
  AppState state{Database::open_file(home.path() / "varno.db"), nullptr, nullptr, nullptr};
};

TEST_F(LibraryRoutes, ListsNewestFirstWithRuntimeSupport) {
  EXPECT_EQ(data_of(list_library(state, {})), nlohmann::json::array());
  add("known", "LLAMA", "2026-01-01T00:00:00Z");
  add("unknown", "qwen3moe", "2026-01-03T00:00:00Z");
  add("none", std::nullopt, "2026-01-02T00:00:00Z");
  add("empty", "", "2025-12-31T00:00:00Z");
  auto list = data_of(list_library(state, {}));
  ASSERT_EQ(list.size(), 4u);
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& m : list) got.emplace_back(m.at("id"), m.at("needsNewerRuntime"));
  EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                     {"unknown", true}, {"none", false}, {"known", false}, {"empty", true}}));
}

TEST_F(LibraryRoutes, DeleteRemovesFileThenRow) {
  auto m = add("one", "llama", "2026-01-01T00:00:00Z");
  testing::write_file(m.path, "abc");
  EXPECT_EQ(delete_installed_model(state, with_id("one")).status, 200u);
  EXPECT_FALSE(fs::exists(m.path));
  EXPECT_FALSE(state.db->get_installed("one"));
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
  EXPECT_THROW(delete_installed_model(state, with_id("stuck")), std::exception);
  EXPECT_TRUE(state.db->get_installed("stuck"));
}

TEST_F(LibraryRoutes, Folder) {
  EXPECT_EQ(data_of(get_library_dir(state, {})), (home.data_dir() / "models").string());
}

}  // namespace
}  // namespace varno
