// The Ollama store and library relocation as a client sees them: the real program on a temporary $HOME
// with OLLAMA_MODELS naming a store built by the test.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "ollama/test_store.h"
#include "support/faults.h"
#include "support/test_client.h"
#include "support/varno_process.h"

namespace varno::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Answer {
  long status = 0;
  json body;
};

// Parsing without exceptions gives a discarded value for a body that is not JSON, so a test can
// still check the status of such an answer.
Answer api(const std::string& method, const std::string& path, const std::string& body = "") {
  std::vector<std::string> headers;
  if (!body.empty()) headers.push_back("Content-Type: application/json");
  auto r = curl_request(method, VarnoProcess::base_url() + path, headers, body);
  return {static_cast<long>(r.status), json::parse(r.body, nullptr, false)};
}

// A failed stat is recorded as a test failure and gives 0, so two missing files cannot pass as the
// same one.
ino_t inode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// The members are initialised in the order they are declared and each builds on an earlier one:
// the store lies in the directory, and the digest comes from storing the content. Keep that order
// when adding members.
class OllamaLibrary : public ::testing::Test {
 protected:
  TempDir dir;
  TestStore store{dir.path() / "store"};
  std::string content = gguf_with_arch("qwen2");
  std::string digest = store.blob(content);
  void SetUp() override {
    store.manifest("qwen", "7b", "sha256:" + digest, static_cast<std::uint64_t>(content.size()));
    // A manifest whose blob was never stored: the model is listed but cannot be adopted.
    store.manifest("missing", "latest", "sha256:" + std::string(64, 'e'), 5);
  }
};

TEST_F(OllamaLibrary, ListAdoptAndRelocate) {
  VarnoProcess varno({"OLLAMA_MODELS=" + store.root().string()});

  auto list = api("GET", "/api/ollama/models");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body["data"].size(), 2u) << list.body.dump();
  for (const auto& m : list.body["data"]) {
    // The loop goes by name, so the test does not depend on the order of the listing.
    if (m["name"] == "qwen") {
      EXPECT_EQ(m["architecture"], "qwen2");
      EXPECT_EQ(m["adoptable"], true);
      // Adoption makes a hard link, which cannot cross file systems, so the store and the library
      // must share one.
      EXPECT_EQ(m["sameVolumeAsLibrary"], true);
      EXPECT_EQ(m["sizeBytes"], content.size());
    } else {
      EXPECT_EQ(m["adoptReason"], "blob not found on disk");
    }
  }

  // Names are matched with regard to case: "QWEN" does not find "qwen".
  auto refused = api("POST", "/api/ollama/adopt", R"({"name":"QWEN","tag":"7b"})");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body["error"], "no matching Ollama model found for that name:tag");
  auto missing = api("POST", "/api/ollama/adopt", R"({"name":"missing","tag":"latest"})");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body["error"], "blob not found: " + store.blob_path(std::string(64, 'e')).string());

  auto adopted = api("POST", "/api/ollama/adopt", R"({"name":"qwen","tag":"7b"})");
  ASSERT_EQ(adopted.status, 200) << adopted.body.dump();
  const fs::path linked = varno.data_dir() / "models" / "qwen-7b.gguf";
  EXPECT_EQ(adopted.body["data"]["path"], linked.string());
  EXPECT_EQ(adopted.body["data"]["source"], "adopted");
  // Inode numbers identify a file within one file system, which the listing confirmed above for
  // these two.
  EXPECT_EQ(inode(linked), inode(store.blob_path(digest)));  // a hard link, no copy
  auto library = api("GET", "/api/library");
  ASSERT_EQ(library.body["data"].size(), 1u);
  EXPECT_EQ(library.body["data"][0]["modelId"], "qwen:7b");

  // Moving the library takes the adopted file along; the store's blob stays.
  const fs::path moved = varno.home() / "elsewhere" / "models";
  auto relocated = api("POST", "/api/library/relocate", json{{"path", moved.string()}}.dump());
  ASSERT_EQ(relocated.status, 200) << relocated.body.dump();
  EXPECT_EQ(relocated.body["data"], (json{{"libraryDir", moved.string()}, {"movedFiles", 1}}));
  EXPECT_EQ(api("GET", "/api/library/dir").body["data"], moved.string());
  EXPECT_EQ(api("GET", "/api/library").body["data"][0]["path"], (moved / "qwen-7b.gguf").string());
  EXPECT_TRUE(fs::exists(moved / "qwen-7b.gguf"));
  // The blob and the library file were two names for the same data, so this shows that the move
  // neither removed nor altered the store's copy.
  EXPECT_EQ(read_file(store.blob_path(digest)), content);

  auto empty = api("POST", "/api/library/relocate", R"({"path":""})");
  EXPECT_EQ(empty.status, 500);
  EXPECT_EQ(empty.body["error"], "new library path is empty");
  // A path of the wrong type is refused while the body is read, with 422; an empty string is read
  // and then refused with 500.
  EXPECT_EQ(api("POST", "/api/library/relocate", R"({"path":1})").status, 422);
}

TEST_F(OllamaLibrary, RelocationOntoAFullVolumeReportsTheFailedWrite) {
  // A model of 1 MiB does not fit a volume of 256 KiB: the copy's write fails with ENOSPC.
  const std::string big = content + std::string(1 << 20, '\0');
  // The blob and its manifest are written before the program starts. The fixture's qwen model is
  // in the store too but is not adopted here, so "big" is the library's one row.
  const std::string big_digest = store.blob(big);
  store.manifest("big", "1b", "sha256:" + big_digest, static_cast<std::uint64_t>(big.size()));
  // A small, really full volume: a tmpfs this thread alone sees, and so the program started from it.
  PrivateTmpfs full(dir.path() / "small", "256k");
  if (!full.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  VarnoProcess varno({"OLLAMA_MODELS=" + store.root().string()});
  ASSERT_EQ(api("POST", "/api/ollama/adopt", R"({"name":"big","tag":"1b"})").status, 200);

  auto relocated =
      api("POST", "/api/library/relocate", json{{"path", (dir.path() / "small").string()}}.dump());
  EXPECT_EQ(relocated.status, 500);
  EXPECT_EQ(relocated.body["error"], "No space left on device");
  EXPECT_FALSE(fs::exists(dir.path() / "small" / "big-1b.gguf"));  // the partial copy is gone
  // The row still names the old path, so a failed relocation leaves the model where the library
  // can find it.
  EXPECT_EQ(api("GET", "/api/library").body["data"][0]["path"],
            (varno.data_dir() / "models" / "big-1b.gguf").string());
}

TEST_F(OllamaLibrary, NoStoreListsNothing) {
  // The fixture's own store exists, but the program is pointed at a directory that was never
  // created.
  VarnoProcess varno({"OLLAMA_MODELS=" + (dir.path() / "absent").string()});
  auto list = api("GET", "/api/ollama/models");
  EXPECT_EQ(list.status, 200);
  // A missing store counts as an empty one: the answer is a success with an empty list, not an
  // error.
  EXPECT_EQ(list.body, json::parse(R"({"ok":true,"data":[],"error":null})"));
}

}  // namespace
}  // namespace varno::testing
