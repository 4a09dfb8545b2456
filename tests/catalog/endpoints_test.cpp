// The catalog routes' exact answers.
#include "catalog/endpoints.h"

#include <gtest/gtest.h>

#include <string>

#include "catalog/catalog.h"
#include "catalog/refresh_flag.h"
#include "catalog/store.h"
#include "support/temp_home.h"

namespace varno {
namespace {

using testing::TempHome;

std::string content_type(const http::Response& r) {
  return std::string(r.headers.get("Content-Type").value_or(""));
}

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
  Catalog discovered = load_catalog();
  discovered.revision = 1718000000;
  discovered.source = "huggingface";
  discovered.verified_signature.reset();
  write_discovered_cache(discovered);
  {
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
  const std::string body = get_catalog(AppState{}).body;
  const std::string tail = R"(,"source":"huggingface","verifiedSignature":null},"error":null})";
  ASSERT_GE(body.size(), tail.size());
  EXPECT_EQ(body.substr(body.size() - tail.size()), tail);
}

TEST(CatalogEndpoints, CatalogAnswerIsTheCompactBuiltinCatalog) {
  TempHome home;
  const http::Response r = get_catalog(AppState{});
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(content_type(r), "application/json");
  const std::string expected = R"({"ok":true,"data":)" +
                               serialize_catalog(load_catalog(), CatalogLayout::compact()) +
                               R"(,"error":null})";
  EXPECT_EQ(r.body, expected);
  EXPECT_EQ(
      r.body.rfind(
          R"({"ok":true,"data":{"schemaVersion":1,"revision":6,"generatedAt":"1970-01-01T00:00:00Z",)", 0),
      0u);
  EXPECT_NE(r.body.find(R"("source":"generated","verifiedSignature":"verified"},"error":null})"),
            std::string::npos);
  EXPECT_EQ(r.body.find('\n'), std::string::npos);
}

TEST(CatalogEndpoints, UnloadableCatalog) {
  TempHome home;
  const BuiltinCatalog builtin = builtin_catalog();
  const std::string bad_signature(64, '\0');
  const BuiltinCatalog broken{builtin.document, bad_signature, builtin.public_key};

  const http::Response catalog = catalog_answer(broken);
  EXPECT_EQ(catalog.status, 500u);
  EXPECT_EQ(
      catalog.body,
      R"({"ok":false,"data":null,"error":"bundled catalog signature verification failed — refusing to load"})");

  const http::Response status = catalog_status_answer(broken);
  EXPECT_EQ(status.status, 200u);
  EXPECT_EQ(status.body,
            R"({"ok":true,"data":{"discovering":false,"revision":null,"source":null},"error":null})");
}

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
