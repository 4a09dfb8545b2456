/*
 * Runs the catalog refresh against the fixture's local hub and checks what a run leaves behind:
 * the busy flag, the discovered-catalog cache file, the hub's request list and the database's
 * network log. A test prepares the hub's answers or address, blocks on a refresh coroutine and
 * then compares these. The direct refresh reports a failure by throwing, while the launch refresh
 * has to end without an error. The hub address travels through an environment variable, so it is
 * state of the whole process and tests cannot overlap within one.
 */
#include "discovery/refresh.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/error.h"
#include "catalog/refresh_flag.h"
#include "catalog/store.h"
#include "db/database.h"
#include "discovery/discover.h"
#include "discovery/hub_fixture.h"
#include "support/eventually.h"

namespace varno {
namespace {

using testing::lfs_item;
using testing::llama_header;

class RefreshTest : public testing::HubFixture {
 protected:
  RefreshTest() { setenv("VARNO_HUB_BASE_URL", hub_.base_url().c_str(), 1); }
  // Also clears an address that a test has set for itself, so it cannot reach the next test.
  ~RefreshTest() override { unsetenv("VARNO_HUB_BASE_URL"); }

  // Gives the hub one answer for each step of a refresh: the search by author, the file tree of
  // the repository found, and the file whose header is read.
  void serve_one_model() {
    hub_.set_search("quilmore", R"([{"id":"quilmore/Llama-3-8B-GGUF"}])");
    hub_.set_tree("quilmore/Llama-3-8B-GGUF", "[" + lfs_item("Llama-3-8B-Q4_K_M.gguf", "h1", 10) + "]");
    hub_.set_file("quilmore/Llama-3-8B-GGUF", "Llama-3-8B-Q4_K_M.gguf", llama_header());
  }
};

TEST_F(RefreshTest, WritesTheCacheThatLoadsNext) {
  serve_one_model();
  const Catalog written = run(refresh_catalog_from_hub(db_));
  EXPECT_FALSE(catalog_refresh_busy.load());
  // The clock is read after the run, so a revision in seconds since the epoch can be at most this
  // value; the lower bound allows for 600 seconds of running time.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(now_utc().time_since_epoch()).count();
  EXPECT_LE(written.revision, static_cast<std::uint64_t>(now));
  EXPECT_GT(written.revision, static_cast<std::uint64_t>(now - 600));
  const Catalog loaded = load_catalog();
  EXPECT_EQ(loaded.source, "huggingface");
  EXPECT_EQ(loaded.entries, written.entries);
  EXPECT_EQ(hub_.requests()[0].path,
            "/api/models?author=quilmore&filter=gguf&sort=downloads&direction=-1&limit=20");
}

TEST_F(RefreshTest, FailedRunKeepsTheCache) {
  serve_one_model();
  run(refresh_catalog_from_hub(db_));
  const std::string before = testing::read_file(discovered_cache_path());
  hub_.set_search("quilmore", "[]");
  try {
    run(refresh_catalog_from_hub(db_));
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), kNoUsableModels);
  }
  EXPECT_FALSE(catalog_refresh_busy.load());
  EXPECT_EQ(testing::read_file(discovered_cache_path()), before);
}

TEST_F(RefreshTest, BusyWhileARunIsUnderWay) {
  serve_one_model();
  testing::write_file(hub_root_.path() / "delay", "0.5");
  std::optional<Catalog> out;
  // block_on holds its caller until the coroutine ends, so the run gets a thread of its own while
  // this one watches the flag.
  std::thread runner([&] { rt_.block_on(testing::store_result(refresh_catalog_from_hub(db_), &out)); });
  bool seen = false;
  // Stops at the first sight of the flag, or when the run has ended without it being seen.
  testing::eventually([&] { return (seen = catalog_refresh_busy.load()) || out; },
                      std::chrono::milliseconds(2500), std::chrono::milliseconds(5));
  runner.join();
  EXPECT_TRUE(seen);
  EXPECT_TRUE(out);
  EXPECT_FALSE(catalog_refresh_busy.load());
}

TEST_F(RefreshTest, LaunchRunHonoursOnlyExactOff) {
  serve_one_model();
  db_->set_pref("catalog_auto_refresh", "off");
  // Comes before the other values, while there is neither a request nor a cache file, so the two
  // checks below prove that nothing ran.
  rt_.block_on(refresh_catalog_on_launch(db_));
  EXPECT_TRUE(hub_.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(discovered_cache_path()));

  // A different case, a leading space or another word does not switch the refresh off. The
  // requests add up as 3 + 2 + 2 = 7.
  for (const char* value : {"OFF", " off", "false"}) {
    db_->set_pref("catalog_auto_refresh", value);
    rt_.block_on(refresh_catalog_on_launch(db_));
  }
  // Three runs: the first reads the header, the later two know the file from the cache it wrote.
  EXPECT_EQ(hub_.requests().size(), 7u);
  EXPECT_TRUE(std::filesystem::exists(discovered_cache_path()));
}

TEST_F(RefreshTest, LaunchRunAgainstRefusedHubEndsQuietly) {
  setenv("VARNO_HUB_BASE_URL", "http://127.0.0.1:1", 1);
  rt_.block_on(refresh_catalog_on_launch(db_));  // never throws
  EXPECT_FALSE(catalog_refresh_busy.load());
  EXPECT_FALSE(std::filesystem::exists(discovered_cache_path()));
  // The refused attempt is still logged, unlike the unusable address in the next test, which
  // leaves no row.
  EXPECT_EQ(db_->list_net_log().size(), 1u);
}

TEST_F(RefreshTest, UnusableHubAddressFailsBeforeAnyRequest) {
  setenv("VARNO_HUB_BASE_URL", "none", 1);
  rt_.block_on(refresh_catalog_on_launch(db_));
  EXPECT_FALSE(catalog_refresh_busy.load());
  EXPECT_TRUE(db_->list_net_log().empty());
}

}  // namespace
}  // namespace varno
