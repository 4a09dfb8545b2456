#include "discovery/probe.h"

#include <gtest/gtest.h>

#include "db/database.h"
#include "discovery/hub_fixture.h"

namespace varno {
namespace {

using testing::lfs_item;
using testing::llama_header;

class ProbeTest : public testing::HubFixture {
 protected:
  std::optional<CatalogEntry> probe(const std::string& id, std::vector<std::string> tags = {},
                                    const KnownArchIndex& index = {}) {
    // `run` blocks until the probe is done, so this local client outlives the coroutine that uses
    // it.
    const HubClient client(hub_.base_url());
    return run(probe_hub_model(db_, client, HubModel{id, std::move(tags)}, index));
  }
};

TEST_F(ProbeTest, BuildsEntryFromListingAndHeader) {
  const std::string header = llama_header();
  // Of these six items two survive. The split file does not end in the label, the second Q4_K_M
  // comes after one was already taken, one item has no large-file facts, and the last is no
  // object.
  hub_.set_tree("a/Org_Llama-3-8B-GGUF", "[" + lfs_item("Llama-3-8B-Q8_0.gguf", "h8", 800) + "," +
                                             lfs_item("Llama-3-8B-Q4_K_M-00001-of-00002.gguf", "split", 1) +
                                             "," + lfs_item("Llama-3-8B-Q4_K_M.gguf", "h4", 400) + "," +
                                             lfs_item("Other-Q4_K_M.gguf", "h4b", 1) + "," +
                                             R"({"path":"NoLfs-Q4_K_M.gguf","size":3},"not an item"])");
  hub_.set_file("a/Org_Llama-3-8B-GGUF", "Llama-3-8B-Q4_K_M.gguf", header);

  const auto entry = probe("a/Org_Llama-3-8B-GGUF", {"license:llama3"});
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->id, "llama-3-8b");
  EXPECT_EQ(entry->family, "Llama");
  EXPECT_EQ(entry->params, "8B");
  EXPECT_EQ(entry->license, "llama3");
  EXPECT_EQ(entry->capabilities, Capabilities{});
  ASSERT_EQ(entry->quants.size(), 2u);
  // Q4_K_M comes first although the listing has Q8_0 before it. The size of 400 is the one from
  // the large-file facts, not the item's own "size" of 1.
  EXPECT_EQ(entry->quants[0],
            (Quant{"Q4_K_M",
                   400,
                   "h4",
                   hub_.base_url() + "/a/Org_Llama-3-8B-GGUF/resolve/main/Llama-3-8B-Q4_K_M.gguf",
                   {}}));
  EXPECT_EQ(entry->quants[1].label, "Q8_0");
  EXPECT_EQ(entry->quants[1].sha256, "h8");
  ArchBlock want;
  want.architecture = "llama";
  want.block_count = 32;
  want.head_count = 32;
  want.head_count_kv = 8;
  want.embedding_length = 4096;
  want.context_length = 8192;
  want.key_length = 128;
  EXPECT_EQ(entry->arch, want);

  const auto reqs = hub_.requests();
  // One listing and one header: the header is read for the first quant only, and its architecture
  // serves the whole entry.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/api/models/a/Org_Llama-3-8B-GGUF/tree/main");
  // Both ends of a byte range are included, so this asks for the first 8,000,000 bytes.
  EXPECT_EQ(reqs[1].range, "bytes=0-7999999");
  EXPECT_EQ(reqs[1].agent, "Varno-discovery/1.0");
  const auto rows = db_->list_net_log();  // newest first
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].url, entry->quants[0].source);
  EXPECT_EQ(rows[0].status, 206);
  // The file is shorter than the range asked for, so the row counts what arrived.
  EXPECT_EQ(rows[0].bytes_in, header.size());
  EXPECT_EQ(rows[1].purpose, "catalog");
  EXPECT_EQ(rows[1].method, "GET");
  EXPECT_EQ(rows[1].status, 200);
  EXPECT_EQ(temp_files(), 0u);
}

TEST_F(ProbeTest, NamingDecidesBeforeAnyRequest) {
  // In turn: 70B is above the size ceiling, "Mini" has no size, and "Unknown" has no family.
  for (const char* id : {"a/Llama-70B-GGUF", "a/Llama-Mini-GGUF", "a/Unknown-7B-GGUF"}) {
    EXPECT_FALSE(probe(id)) << id;
  }
  EXPECT_TRUE(hub_.requests().empty());
  EXPECT_TRUE(db_->list_net_log().empty());
  // Exactly at the ceiling is wanted.
  probe("a/Llama-34B-GGUF");
  // The single request is for the listing, which was not laid out, so the probe stops there.
  EXPECT_EQ(hub_.requests().size(), 1u);
}

TEST_F(ProbeTest, LabelMatchIgnoresCaseButNeedsDashAndLfs) {
  // "Qwen.Q4_K_M" has a dot before the label and "-IQ4_K_M" has a letter between dash and label,
  // so neither counts. Both Q8_0 files match, and the first one listed, x3, is taken.
  hub_.set_tree("a/Qwen-7B", "[" + lfs_item("Qwen.Q4_K_M.gguf", "x1", 1) + "," +
                                 lfs_item("Qwen-IQ4_K_M.gguf", "x2", 1) + "," +
                                 lfs_item("sub/qwen-q8_0.GGUF", "x3", 3) + "," +
                                 lfs_item("qwen-Q8_0.gguf", "x4", 4) + "]");
  hub_.set_file("a/Qwen-7B", "sub/qwen-q8_0.GGUF", llama_header());
  const auto entry = probe("a/Qwen-7B");
  ASSERT_TRUE(entry);
  ASSERT_EQ(entry->quants.size(), 1u);
  EXPECT_EQ(entry->quants[0].label, "Q8_0");
  EXPECT_EQ(entry->quants[0].sha256, "x3");
  // The folder is kept in the address of the file, for the header read too.
  EXPECT_EQ(entry->quants[0].source, hub_.base_url() + "/a/Qwen-7B/resolve/main/sub/qwen-q8_0.GGUF");
  EXPECT_EQ(hub_.requests().back().path, "/a/Qwen-7B/resolve/main/sub/qwen-q8_0.GGUF");
}

TEST_F(ProbeTest, KnownFileNeedsNoHeaderRead) {
  // No file is laid out, so an entry can come out only if the header is never asked for.
  hub_.set_tree("a/Gemma-2B", "[" + lfs_item("Gemma-2B-Q4_K_M.gguf", "known", 1) + "]");
  ArchBlock stored;
  stored.architecture = "gemma2";
  stored.block_count = 1;
  stored.runtime_min_version = "b4000";
  // The index key is the file's hash from the listing. The stored block is taken over whole,
  // including the minimum runtime version that the hub's header helper never writes.
  const auto entry = probe("a/Gemma-2B", {}, KnownArchIndex{{"known", stored}});
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->arch, stored);
  EXPECT_EQ(hub_.requests().size(), 1u);
}

TEST_F(ProbeTest, LongHeaderTakesASecondRead) {
  hub_.set_tree("a/Phi-3B", "[" + lfs_item("Phi-3B-Q4_K_M.gguf", "p", 1) + "]");
  // 9,000,000 bytes of padding push the header past the first read of 8,000,000. The false leaves
  // out the key-value head count, which must then fall back to the head count, 32.
  hub_.set_file("a/Phi-3B", "Phi-3B-Q4_K_M.gguf", llama_header(9'000'000, false));
  const auto entry = probe("a/Phi-3B");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->arch.head_count_kv, entry->arch.head_count);
  const auto rows = db_->list_net_log();
  // Listing, short read, long read; newest first puts the short read at index 1.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].bytes_in, 8'000'000u);
  const auto reqs = hub_.requests();
  // The second read starts again at byte 0 with a range of 32,000,000 bytes instead of fetching
  // only the rest.
  EXPECT_EQ(reqs.back().range, "bytes=0-31999999");
  EXPECT_EQ(temp_files(), 0u);
}

TEST_F(ProbeTest, HubIgnoringRangesIsAccepted) {
  hub_.ignore_ranges();
  hub_.set_tree("a/Phi-3B", "[" + lfs_item("Phi-3B-Q4_K_M.gguf", "p", 1) + "]");
  hub_.set_file("a/Phi-3B", "Phi-3B-Q4_K_M.gguf", llama_header());
  EXPECT_TRUE(probe("a/Phi-3B"));
  // A plain 200 with the whole file is as good as a 206.
  EXPECT_EQ(db_->list_net_log().front().status, 200);
}

TEST_F(ProbeTest, FailuresGiveNoEntryAndLeaveNoFile) {
  // `rows` is the number of log rows expected, which shows how far the probe got before it gave
  // up.
  struct Case {
    const char* name;
    std::string tree;
    int tree_status;
    std::optional<std::string> file;
    std::size_t rows;
  };
  const std::string listing = "[" + lfs_item("Phi-3B-Q4_K_M.gguf", "p", 1) + "]";
  testing::GgufWriter no_arch;
  no_arch.kv("llama.block_count", testing::gguf_u32(1));
  // A bad listing ends after 1 row. A missing file adds one request and is not tried again, while
  // bytes that are no GGUF are asked for three times, giving 4 rows. A header that parses but
  // names no architecture is final after one read, giving 2.
  const Case cases[] = {
      {"listing 404", listing, 404, std::nullopt, 1},
      {"listing not JSON", "[", 200, std::nullopt, 1},
      {"listing an object", "{}", 200, std::nullopt, 1},
      {"file missing", listing, 200, std::nullopt, 2},
      {"not GGUF", listing, 200, std::string(1000, 'z'), 4},
      {"no architecture", listing, 200, no_arch.bytes(), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own database and hub, so that its row count starts from zero.
    testing::TempHome home;
    auto db = Database::open_file(home.path() / "varno.db");
    testing::TempDir root;
    testing::HubServer hub(root.path());
    hub.set_tree("a/Phi-3B", c.tree, c.tree_status);
    if (c.file) hub.set_file("a/Phi-3B", "Phi-3B-Q4_K_M.gguf", *c.file);
    const HubClient client(hub.base_url());
    EXPECT_FALSE(run(probe_hub_model(db, client, HubModel{"a/Phi-3B", {}}, {})));
    const auto rows = db->list_net_log();
    EXPECT_EQ(rows.size(), c.rows);
    if (c.tree_status == 404) {
      EXPECT_EQ(rows[0].status, 404);
      // The body that came with the 404 is still counted as received.
      EXPECT_EQ(rows[0].bytes_in, listing.size());
    }
    if (std::string(c.name) == "file missing") {
      EXPECT_EQ(rows[0].bytes_in, 0u);
    }
    EXPECT_EQ(temp_files(), 0u);
  }
}

TEST_F(ProbeTest, RefusedConnectionIsLoggedAsFailed) {
  // The connection is refused before any answer, so the row has neither status nor bytes, only a
  // note.
  const HubClient client("http://127.0.0.1:1");
  EXPECT_FALSE(run(probe_hub_model(db_, client, HubModel{"a/Phi-3B", {}}, {})));
  const auto rows = db_->list_net_log();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].status, std::nullopt);
  EXPECT_EQ(rows[0].bytes_in, 0u);
  ASSERT_TRUE(rows[0].note);
  EXPECT_TRUE(rows[0].note->starts_with("failed: ")) << *rows[0].note;
}

TEST_F(ProbeTest, UnsafeNamesNeverReachAnAddress) {
  // The listed path climbs out of the repository, so the file is dropped and no quant is left.
  hub_.set_tree("a/Phi-3B", "[" + lfs_item("../../Phi-3B-Q4_K_M.gguf", "p", 1) + "]");
  EXPECT_FALSE(probe("a/Phi-3B"));
  // Here the repository id itself is refused, before even the listing is asked for, so the count
  // stays at one.
  EXPECT_FALSE(probe("../Phi-3B"));
  EXPECT_EQ(hub_.requests().size(), 1u);  // the listing only
}

}  // namespace
}  // namespace varno
