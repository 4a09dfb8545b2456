// The catalog store: the signature check, the choice between the built-in document and the cache,
// the cache file, and the committed built-in pair.
#include "catalog/store.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "base/error.h"
#include "base/log.h"
#include "catalog/builtin_layout.h"
#include "catalog/catalog.h"
#include "support/temp_home.h"
#include "test_keys.h"

namespace varno {
namespace {

namespace fs = std::filesystem;
using testing::TempHome;
using testing::TestSigningKey;

// Collects what the "varno::catalog" logger writes at warn and above while it lives.
class CatalogLogCapture {
 public:
  // Hooks into the named logger: the old level is saved, the level set to warn and the sink
  // appended. The pattern %v prints the message alone, so text() holds each message plus a line
  // end, with no time or level to strip.
  CatalogLogCapture()
      : log_(logger("varno::catalog")), sink_(std::make_shared<spdlog::sinks::ostream_sink_st>(out_)) {
    sink_->set_pattern("%v");
    old_level_ = log_->level();
    log_->set_level(spdlog::level::warn);
    log_->sinks().push_back(sink_);
  }
  // Undoes the constructor. The sink must leave the logger before out_ dies, because the logger
  // may outlive this object and would go on writing to a destroyed stream; the level is put back
  // for later tests.
  ~CatalogLogCapture() {
    auto& sinks = log_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    log_->set_level(old_level_);
  }
  std::string text() const { return out_.str(); }

 private:
  // Comes before sink_, which refers to this stream: members are built in the order declared, so
  // out_ exists when the constructor hands it over.
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> log_;
  std::shared_ptr<spdlog::sinks::ostream_sink_st> sink_;
  spdlog::level::level_enum old_level_;
};

// Builds a catalog with one entry whose id follows the source, "builtin-model" for "generated" and
// "cached-model" otherwise, so either tells which document was loaded.
Catalog catalog_with(std::uint64_t revision, std::string source) {
  Catalog c;
  c.revision = revision;
  CatalogEntry e;
  // Reads source before it is moved into c.source; after the move its content is unspecified.
  e.id = source == "generated" ? "builtin-model" : "cached-model";
  c.source = std::move(source);
  e.family = "Llama";
  e.params = "1B";
  e.license = "mit";
  e.arch = {"llama", 16, 32, 8, 2048, 131072, 64, 64, std::nullopt, std::nullopt};
  e.quants.push_back({"Q4_K_M", 100, std::string(64, 'a'), "https://h/x.gguf", {}});
  c.entries.push_back(e);
  return c;
}

// A built-in pair signed with a throw-away key, in the layout the program ships.
struct SignedPair {
  // The order of the three members counts: signature is made from key and document, so both must
  // be initialised before it.
  TestSigningKey key;
  std::string document = builtin_layout(catalog_with(6, "generated"));
  std::string signature = key.sign(document);

  BuiltinCatalog view() const { return {document, signature, key.public_key()}; }
};

void write_cache(const TempHome& home, const std::string& text) {
  testing::write_file(home.data_dir() / "catalog" / "discovered.json", text);
}

// Serializes a cache document whose source is "huggingface", never "generated". The other
// parameters let a case store a schema the loader refuses, or a claim the file makes about itself.
std::string cache_text(std::uint32_t schema, std::uint64_t revision,
                       std::optional<std::string> verified = std::nullopt) {
  Catalog c = catalog_with(revision, "huggingface");
  c.schema_version = schema;
  c.verified_signature = std::move(verified);
  return serialize_catalog(c);
}

struct Choice {
  const char* name;
  std::optional<std::string> cache;
  std::string source;  // of the catalog returned
  std::uint64_t revision;
  std::optional<std::string> verified;
  bool warns;
};

TEST(CatalogStore, ChoosesBetweenCacheAndBuiltin) {
  // The built-in has revision 6. A readable cache wins from the same revision upward (6 or 7) and
  // loses below it (5). A file that does not parse falls back silently; schema 2 falls back with a
  // warning, however high its revision. A verified value written in the cache is returned as it
  // stands, and stays empty when the cache has none.
  const Choice cases[] = {
      {"no cache", std::nullopt, "generated", 6, "verified", false},
      {"cache of schema 2", cache_text(2, 1700000000), "generated", 6, "verified", true},
      {"cache not JSON", "not json at all", "generated", 6, "verified", false},
      {"cache lacks a field", R"({"schemaVersion":1,"revision":9})", "generated", 6, "verified", false},
      {"cache half written", cache_text(1, 1700000000).substr(0, 120), "generated", 6, "verified", false},
      {"cache of the same revision", cache_text(1, 6), "huggingface", 6, std::nullopt, false},
      {"older cache", cache_text(1, 5), "generated", 6, "verified", false},
      {"newer cache", cache_text(1, 1700000000), "huggingface", 1700000000, std::nullopt, false},
      {"cache claims verified", cache_text(1, 7, "verified"), "huggingface", 7, "verified", false},
  };
  const SignedPair pair;
  for (const Choice& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    if (c.cache) write_cache(home, *c.cache);
    for (int load = 0; load < 2; ++load) {  // the second reads the same bytes again
      // Captured anew for each load: the schema warning is expected both times, not once per
      // process.
      CatalogLogCapture log;
      const Catalog got = load_catalog(pair.view());
      EXPECT_EQ(got.source, c.source);
      EXPECT_EQ(got.revision, c.revision);
      EXPECT_EQ(got.verified_signature, c.verified);
      EXPECT_EQ(got.entries.at(0).id, c.source == "generated" ? "builtin-model" : "cached-model");
      EXPECT_EQ(log.text(), c.warns ? std::string(kCacheSchemaWarning) + "\n" : "");
    }
  }
}

// Every load reads the file again: a cache rewritten in place, even to a text of the same length, is
// what the next load returns.
TEST(CatalogStore, EachLoadSeesTheFileAsItIsNow) {
  const SignedPair pair;
  TempHome home;
  const std::string first = cache_text(1, 1700000001);
  const std::string second = cache_text(1, 1700000002);
  ASSERT_EQ(first.size(), second.size());
  // Good and refused texts alternate. Schema 2 and the cut after 100 characters fall back to
  // revision 6, and the good text that follows each must be read again, so neither a result nor a
  // refusal may be carried over.
  const struct {
    std::string text;
    std::uint64_t revision;
  } steps[] = {{first, 1700000001}, {second, 1700000002},      {cache_text(2, 1700000003), 6},
               {first, 1700000001}, {first.substr(0, 100), 6}, {first, 1700000001}};
  for (const auto& step : steps) {
    write_cache(home, step.text);
    EXPECT_EQ(load_catalog(pair.view()).revision, step.revision);
    EXPECT_EQ(load_shared_catalog(pair.view())->revision, step.revision);
  }
  fs::remove(discovered_cache_path());
  EXPECT_EQ(load_catalog(pair.view()).revision, 6u);
}

TEST(CatalogStore, BrokenBuiltinIsRefusedUnlessACacheServes) {
  const SignedPair pair;
  std::string lf_document = pair.document;
  lf_document.erase(lf_document.find("\r\n"), 1);  // one CR LF becomes LF
  const BuiltinCatalog changed{lf_document, pair.signature, pair.key.public_key()};
  const TestSigningKey other;
  const BuiltinCatalog wrong_key{pair.document, pair.signature, other.public_key()};
  // One byte short of the 64 of an Ed25519 signature: a wrong length must end in the same error as
  // a wrong signature.
  const BuiltinCatalog short_signature{pair.document, pair.signature.substr(0, 63), pair.key.public_key()};

  // Each builtin is tried first with no cache, where the load throws, then with a readable cache,
  // which is returned without a warning.
  for (const BuiltinCatalog& builtin : {changed, wrong_key, short_signature}) {
    TempHome home;
    try {
      load_catalog(builtin);
      ADD_FAILURE() << "a broken built-in document loaded";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "bundled catalog signature verification failed — refusing to load");
    }
    write_cache(home, cache_text(1, 2));  // older than the built-in, but the only catalog left
    CatalogLogCapture log;
    EXPECT_EQ(load_catalog(builtin).source, "huggingface");
    EXPECT_EQ(log.text(), "");
  }
}

TEST(CatalogStore, SignedButUnreadableBuiltinGivesTheReadersText) {
  const TestSigningKey key;
  const std::string document = "{\"schemaVersion\":1}";
  const std::string signature = key.sign(document);
  TempHome home;
  try {
    load_catalog({document, signature, key.public_key()});
    ADD_FAILURE() << "an unreadable built-in document loaded";
  } catch (const Error& e) {
    // The signature is right, so the load gets past that check and fails in the reader, whose own
    // text must come through. The search stops before the column number, which is left open.
    EXPECT_NE(std::string(e.what()).find("missing field `revision` at line 1 column"), std::string::npos)
        << e.what();
  }
}

TEST(CatalogStore, KeyThatDoesNotDecodeEndsTheProcess) {
  // Starts the binary anew for the child instead of only forking, which is unreliable once other
  // threads run.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const SignedPair pair;
  // A nine-byte key ends the process, unlike a wrong key of the right length, which gives an Error
  // that can be caught.
  EXPECT_DEATH(load_catalog({pair.document, pair.signature, "short key"}), "valid pubkey");
}

TEST(CatalogStore, CachePathsFollowTheDataFolder) {
  TempHome home;
  EXPECT_EQ(catalog_cache_dir(), home.data_dir() / "catalog");
  EXPECT_EQ(discovered_cache_path(), home.data_dir() / "catalog" / "discovered.json");
  EXPECT_FALSE(fs::exists(home.data_dir()));
}

TEST(CatalogStore, WrittenCacheLoadsBackEqual) {
  TempHome home;
  Catalog written = catalog_with(1700000000, "huggingface");
  // Nine different fraction digits, so the equality below fails if the text drops any precision.
  written.generated_at = Timestamp(std::chrono::nanoseconds(1700000000123456789));
  written.verified_signature = "verified";
  write_discovered_cache(written);  // creates .varno and catalog

  const std::string text = testing::read_file(discovered_cache_path());
  EXPECT_EQ(text, serialize_catalog(written, CatalogLayout::pretty("  ")));
  EXPECT_EQ(text.front(), '{');
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_NE(text.find("\n  \"revision\": 1700000000,\n"), std::string::npos);

  const SignedPair pair;
  EXPECT_EQ(load_catalog(pair.view()), written);

  // Rewriting replaces the file whole and leaves nothing else in the folder.
  write_discovered_cache(catalog_with(1700000001, "huggingface"));
  EXPECT_EQ(load_catalog(pair.view()).revision, 1700000001u);
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& item : fs::directory_iterator(catalog_cache_dir())) ++files;
  EXPECT_EQ(files, 1u);
  struct stat st {};
  ASSERT_EQ(::stat(discovered_cache_path().c_str(), &st), 0);
  // 077 covers the group and other bits, so the file must be open to its owner alone.
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST(CatalogStore, WriteFailureIsReported) {
  TempHome home;
  testing::write_file(home.data_dir() / "catalog", "a file, not a folder");
  EXPECT_THROW(write_discovered_cache(catalog_with(10, "huggingface")), Error);
  EXPECT_EQ(testing::read_file(home.data_dir() / "catalog"), "a file, not a folder");
}

// The committed pair: in the writer's exact layout, compiled in unchanged, and signed by catalog.pub.
TEST(BuiltinCatalog, CommittedPairIsCanonicalAndVerifies) {
  const std::string file = testing::read_file(fs::path(VARNO_CATALOG_FOLDER) / "catalog.json");
  EXPECT_EQ(builtin_catalog().document, file);
  // Reading and writing again must give the same bytes, so a hand edit that changes spacing or
  // field order shows here.
  EXPECT_EQ(builtin_layout(deserialize_catalog(file)), file);
  ASSERT_GE(file.size(), 3u);
  EXPECT_EQ(file.substr(file.size() - 3), "}\r\n");

  // An empty home, so load_catalog() finds no cache and has to verify the built-in pair.
  TempHome home;
  const Catalog c = load_catalog();
  EXPECT_EQ(c.schema_version, 1u);
  EXPECT_EQ(c.revision, 6u);
  EXPECT_EQ(c.source, "generated");
  EXPECT_EQ(c.verified_signature, "verified");
  EXPECT_EQ(format_json_time(c.generated_at), "1970-01-01T00:00:00Z");
  ASSERT_EQ(c.entries.size(), 13u);
  EXPECT_EQ(c.entries.front().id, "llama-3-2-1b-instruct");
  EXPECT_EQ(c.entries.back().id, "deepseek-r1-distill-qwen-7b");
  for (const CatalogEntry& e : c.entries) {
    SCOPED_TRACE(e.id);
    EXPECT_EQ(e.capabilities, Capabilities{});
    EXPECT_FALSE(e.arch.attention_type);
    EXPECT_FALSE(e.arch.runtime_min_version);
    ASSERT_EQ(e.quants.size(), 2u);
    EXPECT_EQ(e.quants[0].label, "Q4_K_M");
    EXPECT_EQ(e.quants[1].label, "Q8_0");
    EXPECT_LT(e.quants[0].bytes, e.quants[1].bytes);
    for (const Quant& q : e.quants) EXPECT_TRUE(q.runtime_args.empty());
  }
}

}  // namespace
}  // namespace varno
