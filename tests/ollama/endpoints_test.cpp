// The Ollama routes called as the router calls them, over a store on disk named by OLLAMA_MODELS and a
// real database: the listing, the installed row of an adoption, and the refusals before any file work.
#include "ollama/endpoints.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/runtime.h"
#include "db/database.h"
#include "library/paths.h"
#include "ollama/test_store.h"

namespace varno {
namespace {

namespace fs = std::filesystem;
using testing::TestStore;

// Calls the two Ollama route handlers directly, with no server between. SetUp points OLLAMA_MODELS
// at the fixture's store and opens the database; adopt() then wraps a JSON body in a request, runs
// the coroutine to its end and returns either the answer body or the exception text. Tests parse
// that answer where they expect success, and compare it as plain text where they expect a refusal.
// Afterwards they look in library_dir() and list_installed() to see what the call left behind.
class OllamaRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("OLLAMA_MODELS", store.root().c_str(), 1);
    state.db = Database::open();
  }
  // The environment belongs to the whole process, so a value left here would send later tests to a
  // deleted folder.
  void TearDown() override { unsetenv("OLLAMA_MODELS"); }

  // The handler's answer body, or the text of what it threw.
  std::string adopt(const nlohmann::json& body) {
    http::Request req;
    req.headers.add("Content-Type", "application/json");
    req.body = body.dump();
    std::string out;
    // The coroutine uses its captures through the closure object. That temporary lives until the
    // end of this full expression, and block_on returns only after the coroutine is done.
    rt.block_on([&]() -> boost::asio::awaitable<void> {
      try {
        out = (co_await adopt_ollama_model(state, req)).body;
      } catch (const std::exception& e) {
        out = e.what();
      }
    }());
    return out;
  }

  // Members are destroyed in reverse order: the runtime first, then the state, and the temporary
  // folders last.
  testing::TempHome home;
  testing::TempDir dir;
  TestStore store{dir.path() / "store"};
  AppState state;
  Runtime rt{1};
};

TEST_F(OllamaRoutes, ListsTheStore) {
  store.manifest("llama3", "latest", "sha256:" + store.blob("x"), 1);
  const auto answer = nlohmann::json::parse(list_ollama_models(state, {}).body);
  EXPECT_EQ(answer["ok"], true);
  ASSERT_EQ(answer["data"].size(), 1u);
  EXPECT_EQ(answer["data"][0]["name"], "llama3");
}

TEST_F(OllamaRoutes, AdoptsIntoTheLibraryWithTheInstalledRow) {
  const std::string content = testing::gguf_with_arch("zzfuture");
  std::string upper = testing::digest_of(content);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Written by hand because store.blob() names its file with the lower-case digest. The row must
  // later show the digest in the manifest's own letter case.
  testing::write_file(store.blob_path(upper), content);
  store.manifest("llama3", "latest", "sha256:" + upper);  // no size given

  const auto first = nlohmann::json::parse(adopt({{"name", "llama3"}, {"tag", "latest"}, {"mode", "copy"}}));
  ASSERT_EQ(first["ok"], true) << first.dump();
  const auto& row = first["data"];
  const std::string target = (library_dir() / "llama3-latest.gguf").string();
  EXPECT_EQ(row["modelId"], "llama3:latest");
  EXPECT_EQ(row["ollamaTag"], "llama3:latest");
  // Neither the manifest nor the GGUF header built here says anything about quantization.
  EXPECT_EQ(row["quantLabel"], "unknown");
  EXPECT_EQ(row["source"], "adopted");
  EXPECT_EQ(row["path"], target);
  // The file is not empty, so 0 shows that the size is taken from the manifest, where the helper's
  // default argument writes 0.
  EXPECT_EQ(row["bytes"], 0);
  EXPECT_EQ(row["sha256"], upper);
  EXPECT_EQ(row["ollamaDigest"], upper);
  EXPECT_EQ(row["architecture"], "zzfuture");
  EXPECT_EQ(row["needsNewerRuntime"], true);
  EXPECT_EQ(testing::read_file(target), content);

  // Again: the same file, one row for it, under a new id.
  const auto second = nlohmann::json::parse(adopt({{"name", "llama3"}, {"tag", "latest"}}));
  ASSERT_EQ(second["ok"], true) << second.dump();
  EXPECT_NE(second["data"]["id"], row["id"]);
  // Read back from the database, to show that the id in the second answer is the one stored.
  const auto rows = state.db->list_installed();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, second["data"]["id"]);
  EXPECT_EQ(rows[0].source, ModelSource::adopted);
}

TEST_F(OllamaRoutes, RefusesBeforeAnyFileWork) {
  store.manifest("llama3", "latest", "sha256:" + store.blob("x"), 1);
  // Names are compared with letter case: "Llama3" does not match the stored "llama3". The next
  // call has the right name and a wrong tag.
  EXPECT_EQ(adopt({{"name", "Llama3"}, {"tag", "latest"}}),
            "no matching Ollama model found for that name:tag");
  EXPECT_EQ(adopt({{"name", "llama3"}, {"tag", "other"}}),
            "no matching Ollama model found for that name:tag");
  EXPECT_TRUE(state.db->list_installed().empty());
}

TEST_F(OllamaRoutes, AcrossVolumesOnlyTheExactCopyModeCopies) {
  std::error_code ec;
  if (!fs::is_directory("/dev/shm", ec)) GTEST_SKIP() << "no second volume";
  const fs::path far_root = fs::path("/dev/shm") / ("varno-routes-" + std::to_string(::getpid()));
  // Removes the folder on every way out of the test, including the early return of a failed
  // ASSERT.
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(p, e);
    }
  } cleanup{far_root};
  TestStore far(far_root);
  // The 7 given here is what the refusal text repeats as "~7 bytes".
  far.manifest("llama3", "latest", "sha256:" + far.blob("weights"), 7);
  setenv("OLLAMA_MODELS", far.root().c_str(), 1);

  const std::string refusal =
      "cross-volume: the Ollama store for llama3:latest is on a different drive than the library. Choose to "
      "copy "
      "the blob into the library (~7 bytes, disk pre-flight applies) by re-sending with mode=\"copy\", or "
      "relocate the library onto the Ollama volume (OLL-4).";
  // Null stands for a body without "mode". "Copy" differs from the accepted word only by its
  // capital letter, and all three values must give the same refusal.
  for (const nlohmann::json& mode : {nlohmann::json(), nlohmann::json("Copy"), nlohmann::json("link")}) {
    nlohmann::json body{{"name", "llama3"}, {"tag", "latest"}};
    if (!mode.is_null()) body["mode"] = mode;
    EXPECT_EQ(adopt(body), refusal) << mode.dump();
  }
  // Checked after all three refusals and before the successful copy, which does create the file
  // and the row.
  EXPECT_FALSE(fs::exists(library_dir() / "llama3-latest.gguf"));
  EXPECT_TRUE(state.db->list_installed().empty());

  const auto copied = nlohmann::json::parse(adopt({{"name", "llama3"}, {"tag", "latest"}, {"mode", "copy"}}));
  ASSERT_EQ(copied["ok"], true) << copied.dump();
  EXPECT_EQ(copied["data"]["bytes"], 7);
  EXPECT_EQ(testing::read_file(library_dir() / "llama3-latest.gguf"), "weights");
}

}  // namespace
}  // namespace varno
