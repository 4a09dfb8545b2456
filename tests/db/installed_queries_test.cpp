/*
 * Checks the registry of installed models: storing, listing, finding by path, moving and deleting.
 * Two rules run through the tests: a path belongs to at most one row, and a row that cannot be
 * read raises an error instead of being skipped. The raw connection plants the values that db_
 * must then interpret or refuse.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "base/error.h"
#include "db/database.h"
#include "db_fixture.h"

namespace varno {
namespace {

using namespace std::chrono_literals;
using testing::DbTest;

const Timestamp kT0 = Timestamp(std::chrono::sys_days(std::chrono::year(2026) / 3 / 1).time_since_epoch());

// Leaves source at its default, which the round-trip test expects to be stored as "downloaded",
// and leaves the ollama and architecture fields absent.
InstalledModel model(std::string id, std::string path, Timestamp at = kT0) {
  InstalledModel m;
  m.id = std::move(id);
  m.model_id = "llama-3.1-8b";
  m.quant_label = "Q8_0";
  m.path = std::move(path);
  m.bytes = 8'540'000'000;
  m.sha256 = "ff00";
  m.installed_at = at;
  return m;
}

TEST_F(DbTest, InstalledModelRoundTripAndNewestFirstListing) {
  InstalledModel adopted = model("a", "/models/a.gguf", kT0 + 2h);
  adopted.source = ModelSource::adopted;
  adopted.bytes = std::numeric_limits<std::uint64_t>::max();
  adopted.ollama_tag = "llama3.1:8b";
  adopted.ollama_digest = "sha256:77";
  adopted.architecture = "llama";
  db_->upsert_installed(model("old", "/models/old.gguf", kT0));
  db_->upsert_installed(adopted);
  db_->upsert_installed(model("mid", "/models/mid.gguf", kT0 + 1h));

  EXPECT_EQ(db_->get_installed("a"), adopted);
  EXPECT_EQ(get("SELECT source FROM installed_models WHERE id = 'a'").getString(), "adopted");
  EXPECT_EQ(get("SELECT source FROM installed_models WHERE id = 'old'").getString(), "downloaded");
  EXPECT_EQ(db_->get_installed("nope"), std::nullopt);
  std::vector<std::string> ids;
  for (const auto& m : db_->list_installed()) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "mid", "old"}));

  db_->delete_installed("mid");
  // Deleting an unknown id is not an error and removes nothing, so "a" and "old" remain.
  db_->delete_installed("ghost");
  EXPECT_EQ(db_->list_installed().size(), 2u);
}

TEST_F(DbTest, SourceOtherThanExactlyAdoptedReadsAsDownloaded) {
  db_->upsert_installed(model("m", "/models/m.gguf"));
  // Turns off CHECK enforcement on the raw connection alone, so the updates below can store source
  // texts that such a constraint would reject.
  sql("PRAGMA ignore_check_constraints = ON");
  for (const char* stored : {"Adopted", "ollama", ""}) {
    sql(std::string("UPDATE installed_models SET source = '") + stored + "'");
    EXPECT_EQ(db_->get_installed("m")->source, ModelSource::downloaded) << stored;
  }
}

TEST_F(DbTest, UpsertOnARegisteredPathLeavesOnlyTheNewRow) {
  db_->upsert_installed(model("first", "/models/x.gguf"));
  // The new id does not clash but the path does: the upsert drops the row holding that path
  // instead of failing, unlike update_installed_path.
  db_->upsert_installed(model("second", "/models/x.gguf"));
  auto all = db_->list_installed();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].id, "second");
}

TEST_F(DbTest, FindByPathComparesTheTextExactly) {
  db_->upsert_installed(model("m", "/models/Llama.gguf"));
  EXPECT_EQ(db_->find_installed_by_path("/models/Llama.gguf")->id, "m");
  // Paths are not normalised: letter case, a doubled slash and backslashes each make a different
  // path.
  for (const char* other : {"/models/llama.gguf", "/models//Llama.gguf", "\\models\\Llama.gguf"}) {
    EXPECT_EQ(db_->find_installed_by_path(other), std::nullopt) << other;
  }
}

TEST_F(DbTest, MovingOntoATakenPathFailsWithTheEngineTextAndLaterCallsWork) {
  db_->upsert_installed(model("a", "/models/a.gguf"));
  db_->upsert_installed(model("b", "/models/b.gguf"));
  try {
    db_->update_installed_path("a", "/models/b.gguf");
    ADD_FAILURE() << "moved";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "UNIQUE constraint failed: installed_models.path");
  }
  // The refused move left the old path in place, and the next move on the same handle succeeds.
  EXPECT_EQ(db_->get_installed("a")->path, "/models/a.gguf");
  db_->update_installed_path("a", "/elsewhere/a.gguf");
  EXPECT_EQ(db_->find_installed_by_path("/elsewhere/a.gguf")->id, "a");
}

TEST_F(DbTest, OneUnreadableInstalledRowFailsTheList) {
  db_->upsert_installed(model("a", "/models/a.gguf"));
  db_->upsert_installed(model("b", "/models/b.gguf"));
  // 1.5 has no exact integer form, so SQLite keeps it as REAL even in an INTEGER column, and
  // reading bytes then fails.
  sql("UPDATE installed_models SET bytes = 1.5 WHERE id = 'b'");
  EXPECT_THROW(db_->list_installed(), Error);
  EXPECT_EQ(db_->get_installed("a")->id, "a");
}

}  // namespace
}  // namespace varno
