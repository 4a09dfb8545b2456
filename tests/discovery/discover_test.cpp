#include "discovery/discover.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "db/database.h"
#include "discovery/hub_fixture.h"

namespace varno {
namespace {

using testing::lfs_item;
using testing::llama_header;

class DiscoverTest : public testing::HubFixture {
 protected:
  // A repository with one Q4_K_M file whose header the hub serves.
  void add_repo(const std::string& id, const std::string& file, const std::string& oid) {
    // The listing and the file must use the same name, since the header is fetched under the path
    // that the listing gives.
    hub_.set_tree(id, "[" + lfs_item(file, oid, 10) + "]");
    hub_.set_file(id, file, llama_header());
  }

  // The limit of 20 shows up again in the search address, and the revision must come out unchanged
  // in the catalog. Passing false leaves the run without a log database.
  DiscoveryParams params(std::vector<std::string> publishers, bool with_db = true) {
    DiscoveryParams p;
    p.publishers = std::move(publishers);
    p.per_publisher_limit = 20;
    p.revision = 1234567;
    p.net_log_db = with_db ? db_ : nullptr;
    p.hub_base_url = hub_.base_url();
    return p;
  }

  // Turns the outcome into text, so a run that unexpectedly succeeds shows as "no error" in the
  // failed comparison.
  std::string run_error(DiscoveryParams p) {
    try {
      run(discover_catalog(std::move(p)));
    } catch (const Error& e) {
      return e.what();
    }
    return "no error";
  }
};

TEST_F(DiscoverTest, AccountsInOrderFirstIdKept) {
  // Items with a numeric id, without an id, or that are no object are passed over. Tags that are a
  // string instead of a list count as no tags, so Qwen ends up with "see model card".
  hub_.set_search("first", R"([{"id":"a/Llama-3-8B-GGUF","tags":["license:mit"]},{"id":42},{"tags":[]},"x",
                             {"id":"a/Qwen-7B-GGUF","tags":"license:x"}])");
  // The "Org_" prefix is dropped from the name, so this repository also becomes "llama-3-8b" and
  // collides with the first account's. The number among Gemma's tags is ignored.
  hub_.set_search("second",
                  R"([{"id":"b/Org_Llama-3-8B-GGUF"},{"id":"b/Gemma-2B-GGUF","tags":[1,"license:g"]}])");
  add_repo("a/Llama-3-8B-GGUF", "Llama-3-8B-Q4_K_M.gguf", "h1");
  add_repo("a/Qwen-7B-GGUF", "Qwen-7B-Q4_K_M.gguf", "h2");
  add_repo("b/Org_Llama-3-8B-GGUF", "Llama-3-8B-Q4_K_M.gguf", "h3");
  add_repo("b/Gemma-2B-GGUF", "Gemma-2B-Q4_K_M.gguf", "h4");

  const auto before = now_utc();
  const Catalog c = run(discover_catalog(params({"first", "second"})));
  EXPECT_EQ(c.schema_version, 1u);
  EXPECT_EQ(c.revision, 1234567u);
  EXPECT_EQ(c.source, "huggingface");
  EXPECT_EQ(c.verified_signature, std::nullopt);
  EXPECT_GE(c.generated_at, before);
  ASSERT_EQ(c.entries.size(), 3u);
  EXPECT_EQ(c.entries[0].id, "llama-3-8b");
  // Hash h1 and not h3 shows that the entry of the earlier account was kept.
  EXPECT_EQ(c.entries[0].quants[0].sha256, "h1");
  EXPECT_EQ(c.entries[0].license, "mit");
  EXPECT_EQ(c.entries[1].id, "qwen-7b");
  EXPECT_EQ(c.entries[1].license, "see model card");
  EXPECT_EQ(c.entries[2].id, "gemma-2b");
  EXPECT_EQ(c.entries[2].license, "g");

  const auto reqs = hub_.requests();
  EXPECT_EQ(reqs[0].path, "/api/models?author=first&filter=gguf&sort=downloads&direction=-1&limit=20");
  // The duplicate is still probed: its listing and header are asked for.
  int dup_requests = 0;
  for (const auto& r : reqs) dup_requests += r.path.find("b/Org_Llama") != std::string::npos ? 1 : 0;
  EXPECT_EQ(dup_requests, 2);
  // Every request the hub saw has its row in the log.
  EXPECT_EQ(db_->list_net_log().size(), reqs.size());
}

TEST_F(DiscoverTest, KnownArchitectureSparesHeaderReads) {
  hub_.set_search("p", R"([{"id":"a/Llama-3-8B-GGUF"}])");
  // No file is laid out, so a header read would find nothing and the entry would be lost.
  hub_.set_tree("a/Llama-3-8B-GGUF", "[" + lfs_item("Llama-3-8B-Q4_K_M.gguf", "h1", 10) + "]");
  auto p = params({"p"});
  CatalogEntry known;
  known.arch.architecture = "stored";
  known.quants.emplace_back();
  // The hash is what links the stored entry to the listed file; the known entry has no id or
  // label.
  known.quants[0].sha256 = "h1";
  p.current_catalog.entries = {known};
  const Catalog c = run(discover_catalog(std::move(p)));
  ASSERT_EQ(c.entries.size(), 1u);
  EXPECT_EQ(c.entries[0].arch.architecture, "stored");
  // One search and one listing.
  EXPECT_EQ(hub_.requests().size(), 2u);
}

TEST_F(DiscoverTest, RunErrors) {
  // With no accounts there is nothing to ask, yet the result is the same error as for accounts
  // without models.
  EXPECT_EQ(run_error(params({})), kNoUsableModels);
  EXPECT_TRUE(hub_.requests().empty());

  // Valid JSON that is an object instead of a list counts as an empty search, unlike text that
  // does not parse, which is an error.
  hub_.set_search("nothing", R"({"id":"a/Llama-3-8B-GGUF"})");
  hub_.set_search("bad", "not json");
  hub_.set_search("down", "oops", 500);
  EXPECT_EQ(run_error(params({"nothing"})), kNoUsableModels);
  EXPECT_NE(run_error(params({"bad"})).find("parse error"), std::string::npos);
  EXPECT_EQ(run_error(params({"nothing", "down"})), "HF model search 500 for author down");
  const auto rows = db_->list_net_log();
  EXPECT_EQ(rows.front().status, 500);
  // The body of a failed answer is counted too: "oops" is 4 bytes.
  EXPECT_EQ(rows.front().bytes_in, 4u);

  auto refused = params({"x"});
  // Nothing is expected to listen on port 1, so the connection itself fails and the row has a
  // note.
  refused.hub_base_url = "http://127.0.0.1:1";
  EXPECT_NE(run_error(std::move(refused)), "no error");
  ASSERT_TRUE(db_->list_net_log().front().note);
  EXPECT_TRUE(db_->list_net_log().front().note->starts_with("failed: "));
}

TEST_F(DiscoverTest, EntriesOfAnEarlierAccountAreLostOnError) {
  hub_.set_search("good", R"([{"id":"a/Llama-3-8B-GGUF"}])");
  hub_.set_search("down", "oops", 500);
  add_repo("a/Llama-3-8B-GGUF", "Llama-3-8B-Q4_K_M.gguf", "h1");
  // The first account alone would have given a catalog, but the failed search of the second ends
  // the run with nothing kept.
  EXPECT_EQ(run_error(params({"good", "down"})), "HF model search 500 for author down");
}

TEST_F(DiscoverTest, WithoutDatabaseNoRowsSameResult) {
  hub_.set_search("p", R"([{"id":"a/Llama-3-8B-GGUF"}])");
  add_repo("a/Llama-3-8B-GGUF", "Llama-3-8B-Q4_K_M.gguf", "h1");
  const Catalog with_db = run(discover_catalog(params({"p"})));
  const auto rows = db_->list_net_log().size();
  const Catalog without = run(discover_catalog(params({"p"}, false)));
  EXPECT_EQ(db_->list_net_log().size(), rows);
  // Only the entries are compared, as the two runs may differ in `generated_at`.
  EXPECT_EQ(without.entries, with_db.entries);
}

}  // namespace
}  // namespace varno
