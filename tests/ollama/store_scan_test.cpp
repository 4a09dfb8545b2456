// The store scan over stores built on disk: the fields and flags of each record, the manifests that are
// passed over, where the store is found, and the volume comparison.
#include "ollama/store_scan.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "json/writer.h"
#include "ollama/test_store.h"

namespace varno {
namespace {

namespace fs = std::filesystem;
using testing::gguf_with_arch;
using testing::TestStore;

// Builds stores on disk, scans them and compares the records with what was written. Most tests
// pass the root straight to scan_ollama_store_at; the one on locating a store uses
// scan_ollama_store, which has to find the root from OLLAMA_MODELS or the profile. Both also take
// the probe path, the library's side of the volume comparison. Records are looked up by name and
// tag, so no test depends on scan order, and the returned pointer is good only while the vector is
// alive and unchanged.
const OllamaModel* find(const std::vector<OllamaModel>& models, const std::string& name,
                        const std::string& tag) {
  for (const auto& m : models)
    if (m.name == name && m.tag == tag) return &m;
  return nullptr;
}

class StoreScan : public ::testing::Test {
 protected:
  // Cleared before each test as well as after, so a value from the developer's own shell cannot
  // steer a scan.
  void SetUp() override { unsetenv("OLLAMA_MODELS"); }
  void TearDown() override { unsetenv("OLLAMA_MODELS"); }
  // No test writes this file: the volume comparison must work for a library path that does not
  // exist yet.
  fs::path probe() const { return home.data_dir() / "models" / "probe-probe.gguf"; }

  testing::TempHome home;
  testing::TempDir dir;
  TestStore store{dir.path() / "store"};
};

TEST_F(StoreScan, ReportsFieldsAndVerdictOfEachBlob) {
  const std::string known = store.blob(gguf_with_arch("LLAMA"));  // listed name, other letter case
  store.manifest("llama3", "latest", "sha256:" + known, 4096);
  const std::string future = store.blob(gguf_with_arch("zzfuture"));
  store.manifest("future", "v1", "sha256:" + future, 10);
  const std::string plain = store.blob("not a gguf file");
  store.manifest("plain", "q", "sha256:" + plain, 15);
  // A well-formed digest with no blob behind it. The manifest must still give a record, marked as
  // not adoptable.
  store.manifest("gone", "x", "sha256:" + std::string(64, 'b'), 7);

  const auto models = scan_ollama_store_at(store.root(), probe());
  ASSERT_EQ(models.size(), 4u);

  const OllamaModel* m = find(models, "llama3", "latest");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->digest, known);
  EXPECT_EQ(m->size_bytes, 4096u);
  EXPECT_EQ(m->blob_path, store.blob_path(known).string());
  // The architecture is reported as written in the header, although the check for known names
  // ignores letter case.
  EXPECT_EQ(m->architecture, "LLAMA");
  EXPECT_TRUE(m->same_volume_as_library);
  EXPECT_TRUE(m->adoptable);
  EXPECT_EQ(m->adopt_reason, std::nullopt);
  EXPECT_FALSE(m->needs_newer_runtime);

  m = find(models, "future", "v1");
  ASSERT_NE(m, nullptr);
  // An unknown architecture does not block adoption; it only adds the reason and sets the runtime
  // flag.
  EXPECT_TRUE(m->adoptable);
  EXPECT_EQ(m->adopt_reason,
            "adoptable, but architecture 'zzfuture' needs a newer llama.cpp runtime to load");
  EXPECT_TRUE(m->needs_newer_runtime);

  m = find(models, "plain", "q");
  ASSERT_NE(m, nullptr);
  // Without a readable header there is no architecture to judge, so no warning is raised and the
  // blob stays adoptable.
  EXPECT_EQ(m->architecture, std::nullopt);
  EXPECT_TRUE(m->adoptable);
  EXPECT_EQ(m->adopt_reason, std::nullopt);

  m = find(models, "gone", "x");
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(m->adoptable);
  EXPECT_EQ(m->adopt_reason, "blob not found on disk");
  EXPECT_EQ(m->architecture, std::nullopt);
  EXPECT_FALSE(m->needs_newer_runtime);
}

TEST_F(StoreScan, JsonFormHasEveryKeyInOrder) {
  const std::string d = store.blob("x");
  store.manifest("m", "t", "sha256:" + d, 1);
  const auto models = scan_ollama_store_at(store.root(), probe());
  ASSERT_EQ(models.size(), 1u);
  std::string out;
  json::Writer(out).value(models[0]);
  // Compared as text because parsing would lose the key order. Absent optionals are written as
  // null and the empty list as [], so the set of keys is the same for each model.
  EXPECT_EQ(out, "{\"name\":\"m\",\"tag\":\"t\",\"digest\":\"" + d + "\",\"sizeBytes\":1,\"blobPath\":\"" +
                     store.blob_path(d).string() +
                     "\",\"architecture\":null,\"families\":[],\"parameterSize\":null,\"quantization\":null,"
                     "\"sameVolumeAsLibrary\":true,\"adoptable\":true,\"adoptReason\":null,"
                     "\"needsNewerRuntime\":false}");
}

TEST_F(StoreScan, SizeIsZeroUnlessANonNegativeInteger) {
  // Null makes the helper leave "size" out. The last value is 2^64 - 1, which survives only if it
  // passes through neither a signed integer nor a double.
  const std::vector<std::pair<nlohmann::json, std::uint64_t>> cases = {
      {nlohmann::json(), 0},
      {-5, 0},
      {2.5, 0},
      {"12", 0},
      {12, 12},
      {18446744073709551615ull, 18446744073709551615ull}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each case needs its own content: equal blobs share a digest, and the scan keeps one record
    // per digest, so the six cases would shrink to one.
    const std::string d = store.blob("blob " + std::to_string(i));
    store.manifest("m", "t" + std::to_string(i), "sha256:" + d, cases[i].first);
  }
  const auto models = scan_ollama_store_at(store.root(), probe());
  ASSERT_EQ(models.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const OllamaModel* m = find(models, "m", "t" + std::to_string(i));
    ASSERT_NE(m, nullptr) << i;
    EXPECT_EQ(m->size_bytes, cases[i].second) << cases[i].first.dump();
  }
}

TEST_F(StoreScan, PassesOverUnusableManifests) {
  const std::string d = store.blob("x");
  // The valid base text. Its digest names a real blob, so the variants that reuse it are refused
  // for their altered part and not for a missing blob.
  const std::string good =
      R"({"layers":[{"mediaType":"application/vnd.ollama.image.model","digest":"sha256:)" + d + R"("}]})";
  // The first string becomes the manifest's file name, the second its text. Where good.substr(1)
  // appears, the opening brace is dropped so that an extra member "x" can be put in front. The
  // 100000-deep case is valid JSON and must be refused without exhausting the stack.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"trailing", good + " x"},
      {"not-json", "{layers"},
      {"not-object", "[1]"},
      {"layers-not-array", R"({"layers":{}})"},
      {"no-digest", R"({"layers":[{"mediaType":"application/vnd.ollama.image.model"}]})"},
      {"empty-digest", R"({"layers":[{"mediaType":"application/vnd.ollama.image.model","digest":""}]})"},
      {"other-media",
       R"({"layers":[{"mediaType":"application/vnd.ollama.image.modelx","digest":"sha256:)" + d + R"("}]})"},
      {"traversal",
       R"({"layers":[{"mediaType":"application/vnd.ollama.image.model","digest":"sha256:../../../etc/passwd"}]})"},
      {"short-digest",
       R"({"layers":[{"mediaType":"application/vnd.ollama.image.model","digest":"sha256:abc"}]})"},
      {"no-prefix",
       R"({"layers":[{"mediaType":"application/vnd.ollama.image.model","digest":")" + d + R"("}]})"},
      {"not-utf8", "{\"x\":\"\xff\"," + good.substr(1)},
      {"nested-100000",
       "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "," + good.substr(1)},
  };
  for (const auto& [tag, text] : bad) store.raw_manifest("library/bad/" + tag, text);
  EXPECT_TRUE(scan_ollama_store_at(store.root(), probe()).empty());

  // White space after the document is fine, and the first layer with a digest wins.
  store.raw_manifest("library/ok/t", R"({"layers":[{"mediaType":"application/vnd.ollama.image.model"},)" +
                                         good.substr(11) + "\n\t ");
  // The twelve bad manifests are still in the store, so finding this one also shows that none of
  // them stops the scan. substr(11) cuts {"layers":[ from the good text, which puts a model layer
  // without a digest ahead of the complete one.
  const auto models = scan_ollama_store_at(store.root(), probe());
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].digest, d);
}

TEST_F(StoreScan, OneRecordPerBlobAndDigestCaseKept) {
  const std::string d = store.blob("shared");
  store.manifest("a", "one", "sha256:" + d);
  store.manifest("b", "two", "sha256:" + d);
  std::string upper = testing::digest_of("upper");
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Placed by hand under the upper-case name, since blob() would use lower case. The scan must
  // look for the blob with the digest exactly as the manifest spells it.
  testing::write_file(store.blob_path(upper), "upper");
  store.manifest("u", "t", "sha256:" + upper);
  // A manifest directly in the registry folder takes that folder's name.
  store.raw_manifest("top",
                     R"({"layers":[{"mediaType":"application/vnd.ollama.image.model","digest":"sha256:)" +
                         std::string(64, 'c') + R"("}]})");

  const auto models = scan_ollama_store_at(store.root(), probe());
  // One record for the two manifests that share a blob, one for "u" and one for "top", whose blob
  // does not exist.
  ASSERT_EQ(models.size(), 3u);
  // True when exactly one of the two is present. Which manifest stands for the shared blob is left
  // open.
  EXPECT_EQ(find(models, "a", "one") != nullptr, find(models, "b", "two") == nullptr);
  const OllamaModel* u = find(models, "u", "t");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->digest, upper);
  EXPECT_TRUE(u->adoptable);
  EXPECT_NE(find(models, "registry.ollama.ai", "top"), nullptr);
}

TEST_F(StoreScan, LocatesTheStore) {
  // No store anywhere: empty.
  EXPECT_TRUE(scan_ollama_store(probe()).empty());

  // The profile's store, also when OLLAMA_MODELS names a missing path.
  TestStore profile_store(home.path() / ".ollama" / "models");
  profile_store.manifest("p", "t", "sha256:" + profile_store.blob("p"));
  setenv("OLLAMA_MODELS", (dir.path() / "missing").c_str(), 1);
  auto models = scan_ollama_store(probe());
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].name, "p");

  // OLLAMA_MODELS when it exists.
  store.manifest("e", "t", "sha256:" + store.blob("e"));
  // Both stores exist now. The single record "e" shows that the variable wins and that the stores
  // are not merged.
  setenv("OLLAMA_MODELS", store.root().c_str(), 1);
  models = scan_ollama_store(probe());
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].name, "e");

  // A manifests folder without the default registry's folder: empty.
  testing::TempDir other;
  testing::write_file(other.path() / "manifests" / "example.com" / "library" / "m" / "t",
                      R"({"layers":[{"mediaType":"application/vnd.ollama.image.model","digest":"sha256:)" +
                          std::string(64, 'a') + R"("}]})");
  setenv("OLLAMA_MODELS", other.path().c_str(), 1);
  // The profile's store with "p" is still there, so an empty result shows that an existing
  // OLLAMA_MODELS folder is final, even when it yields nothing.
  EXPECT_TRUE(scan_ollama_store(probe()).empty());
}

TEST_F(StoreScan, StoreOnAnotherVolume) {
  std::error_code ec;
  if (!fs::is_directory("/dev/shm", ec)) GTEST_SKIP() << "no second volume";
  const fs::path root = fs::path("/dev/shm") / ("varno-store-" + std::to_string(::getpid()));
  // Declared before the store is built, so the folder goes away even if a later step throws or
  // returns early.
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code e;
      fs::remove_all(p, e);
    }
  } cleanup{root};
  TestStore far(root);
  far.manifest("f", "t", "sha256:" + far.blob(gguf_with_arch("zzfuture")));
  const auto models = scan_ollama_store_at(far.root(), probe());
  ASSERT_EQ(models.size(), 1u);
  EXPECT_FALSE(models[0].same_volume_as_library);
  EXPECT_TRUE(models[0].adoptable);
  // Two reasons apply here, but only the volume is named in the text; the architecture shows just
  // in the flag below.
  EXPECT_EQ(models[0].adopt_reason,
            "on a different volume \u2014 adopting will copy the blob (disk pre-flight applies)");
  EXPECT_TRUE(models[0].needs_newer_runtime);
}

TEST(StripSha256Prefix, RemovesEveryOccurrenceOnly) {
  EXPECT_EQ(strip_sha256_prefix("sha256:abc"), "abc");
  // The prefix is removed in the middle of the text as well as at the start.
  EXPECT_EQ(strip_sha256_prefix("sha256:sha256:ab sha256:c"), "ab c");
  // Letter case counts and surrounding spaces stay, so callers that accept looser input must
  // normalize it themselves.
  EXPECT_EQ(strip_sha256_prefix(" SHA256:Ab "), " SHA256:Ab ");
  // One pass only: taking out the inner "sha256:" joins "sha" and "256:x" into a new prefix, which
  // is kept.
  EXPECT_EQ(strip_sha256_prefix("shasha256:256:x"), "sha256:x");
}

}  // namespace
}  // namespace varno
