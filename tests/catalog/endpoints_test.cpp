// The catalog routes' exact answers.
#include "catalog/endpoints.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "api/handler_failure.h"
#include "catalog/catalog.h"
#include "catalog/refresh_flag.h"
#include "catalog/store.h"
#include "support/temp_home.h"

namespace varno {
namespace {

using testing::TempHome;

// A missing header comes back as empty text, so a comparison with the expected type fails plainly
// instead of reading an empty optional.
std::string content_type(const http::Response& r) {
  return std::string(r.headers.get("Content-Type").value_or(""));
}

// With no discovered cache written, the status describes the generated catalog. The whole body is
// compared as one string, so key order and spacing count as well as the values.
TEST(CatalogEndpoints, StatusOfAFreshInstallation) {
  TempHome home;
  const http::Response r = get_catalog_status();
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(content_type(r), "application/json");
  EXPECT_EQ(r.body,
            R"({"ok":true,"data":{"discovering":false,"revision":6,"source":"generated"},"error":null})");
}

TEST(CatalogEndpoints, StatusShowsARunningDiscoveryAndTheCacheInUse) {
  TempHome home;
  // Starting from the loaded catalog keeps the entries valid. Only the revision, source and marker
  // change, and the first two are what the status must show.
  Catalog discovered = load_catalog();
  discovered.revision = 1718000000;
  discovered.source = "huggingface";
  discovered.verified_signature.reset();
  write_discovered_cache(discovered);
  {
    // The guard holds the busy flag for this block only. The same status is asked for again after
    // the closing brace, where just `discovering` may differ.
    CatalogRefreshGuard busy;
    EXPECT_EQ(
        get_catalog_status().body,
        R"({"ok":true,"data":{"discovering":true,"revision":1718000000,"source":"huggingface"},"error":null})");
  }
  EXPECT_FALSE(catalog_refresh_busy.load());
  EXPECT_EQ(
      get_catalog_status().body,
      R"({"ok":true,"data":{"discovering":false,"revision":1718000000,"source":"huggingface"},"error":null})");

  // The cached catalog keeps its null marker, key present.
  KeptCatalogAnswer kept;
  const std::string body = get_catalog(AppState{}, {}, kept).body_text();
  const std::string tail = R"(,"source":"huggingface","verifiedSignature":null},"error":null})";
  // Without this check a body shorter than the tail would make the unsigned subtraction below wrap
  // round, and substr would throw instead of the test failing with a clear message.
  ASSERT_GE(body.size(), tail.size());
  EXPECT_EQ(body.substr(body.size() - tail.size()), tail);
}

TEST(CatalogEndpoints, CatalogAnswerIsTheCompactBuiltinCatalog) {
  TempHome home;
  KeptCatalogAnswer kept;
  const http::Response r = get_catalog(AppState{}, {}, kept);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(content_type(r), "application/json");
  // The expected text comes from the same serializer, so this proves the envelope and the compact
  // layout but not the serializer itself. The literal start and end checked further down cover
  // what an error on both sides would hide.
  const std::string expected = R"({"ok":true,"data":)" +
                               serialize_catalog(load_catalog(), CatalogLayout::compact()) +
                               R"(,"error":null})";
  const std::string body = r.body_text();
  EXPECT_EQ(body, expected);
  // Searching backwards from position 0 can match only at the very start, so the result is 0 for a
  // right prefix and npos otherwise.
  EXPECT_EQ(
      body.rfind(R"({"ok":true,"data":{"schemaVersion":1,"revision":6,"generatedAt":"1970-01-01T00:00:00Z",)",
                 0),
      0u);
  EXPECT_NE(body.find(R"("source":"generated","verifiedSignature":"verified"},"error":null})"),
            std::string::npos);
  EXPECT_EQ(body.find('\n'), std::string::npos);
}

// The answer's text is kept with the catalog it was written from: an unchanged catalog is sent as kept,
// and each cache that replaces it (or its removal) shows in the very next answer, as it was written.
TEST(CatalogEndpoints, TheKeptAnswerFollowsEveryChangeOfTheCatalog) {
  TempHome home;
  auto answer_of = [](const Catalog& c) {
    return R"({"ok":true,"data":)" + serialize_catalog(c, CatalogLayout::compact()) + R"(,"error":null})";
  };
  const Catalog builtin = load_catalog();
  KeptCatalogAnswer kept;
  // Nothing is kept until get_catalog has filled `kept`; kept_catalog only looks and never writes
  // an answer of its own here.
  EXPECT_EQ(kept_catalog(AppState{}, {}, kept), std::nullopt);
  const http::Response first = get_catalog(AppState{}, {}, kept);
  EXPECT_EQ(get_catalog(AppState{}, {}, kept).shared_body, first.shared_body);
  EXPECT_EQ(kept_catalog(AppState{}, {}, kept)->shared_body, first.shared_body);
  EXPECT_EQ(first.body_text(), answer_of(builtin));

  Catalog discovered = builtin;
  discovered.revision = 1718000000;
  discovered.source = "huggingface";
  discovered.verified_signature.reset();
  // The first pass replaces the built-in catalog, the second replaces one cache with another of
  // equal revision and equal length (both ids have eight characters). A check by size or revision
  // alone would pass the first and miss the second.
  for (const std::string id : {"first-id", "other-id"}) {  // the same length: only the bytes tell
    discovered.entries[0].id = id;
    write_discovered_cache(discovered);
    // This must come before get_catalog, which stores the new answer in `kept`; asked afterwards,
    // it would find an answer and prove nothing about the old one being dropped.
    EXPECT_EQ(kept_catalog(AppState{}, {}, kept), std::nullopt) << id;
    EXPECT_EQ(get_catalog(AppState{}, {}, kept).body_text(), answer_of(discovered)) << id;
    EXPECT_EQ(kept_catalog(AppState{}, {}, kept)->body_text(), answer_of(discovered)) << id;
  }
  // Removing the cache is a change too: the kept answer is refused and the next one is the
  // built-in catalog's again.
  std::filesystem::remove(discovered_cache_path());
  EXPECT_EQ(kept_catalog(AppState{}, {}, kept), std::nullopt);
  EXPECT_EQ(get_catalog(AppState{}, {}, kept).body_text(), answer_of(builtin));
}

TEST(CatalogEndpoints, UnloadableCatalog) {
  TempHome home;
  const BuiltinCatalog builtin = builtin_catalog();
  const std::string bad_signature(64, '\0');
  // The document and public key stay the built-in ones and only the signature is swapped, so the
  // refusal below can come only from the signature check.
  const BuiltinCatalog broken{builtin.document, bad_signature, builtin.public_key};

  KeptCatalogAnswer kept;
  // catalog_answer is called directly, so answer_or_failure stands in for the route's handling and
  // turns the failure into the 500 answer. A failed load must leave nothing in `kept`, as the next
  // line checks.
  const http::Response catalog = answer_or_failure([&] { return catalog_answer(broken, kept); });
  EXPECT_EQ(kept_catalog_answer(broken, kept), std::nullopt);
  EXPECT_EQ(catalog.status, 500u);
  EXPECT_EQ(
      catalog.body,
      R"({"ok":false,"data":null,"error":"bundled catalog signature verification failed — refusing to load"})");

  // The status still answers 200 with the same broken catalog: revision and source become null
  // instead of the request failing.
  const http::Response status = catalog_status_answer(broken);
  EXPECT_EQ(status.status, 200u);
  EXPECT_EQ(status.body,
            R"({"ok":true,"data":{"discovering":false,"revision":null,"source":null},"error":null})");
}

// Only revision and source are set, so the schema version 1, the 1970 time, the empty entries and
// the null marker in the answer are the defaults of Catalog.
TEST(CatalogEndpoints, RespondCatalogWrapsAnyCatalog) {
  Catalog c;
  c.revision = 3;
  c.source = "empty";
  EXPECT_EQ(
      respond_catalog(c).body,
      R"({"ok":true,"data":{"schemaVersion":1,"revision":3,"generatedAt":"1970-01-01T00:00:00Z","entries":[],)"
      R"("source":"empty","verifiedSignature":null},"error":null})");
}

}  // namespace
}  // namespace varno
