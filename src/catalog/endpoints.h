// The read-only catalog routes: GET /api/catalog and GET /api/catalog/status, and the catalog answer
// that the refresh route shares. Each call loads the catalog afresh; GET /api/catalog keeps the text of
// its last answer with the catalog it was written from, in the `KeptCatalogAnswer` its caller owns (a
// loaded catalog never changes, and the answer is a function of it alone), so the same catalog is sent
// again without being written again. Handlers may run on any worker at once. Routes are registered by
// the server assembly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/app_state.h"
#include "api/kept_answer.h"
#include "catalog/catalog.h"
#include "catalog/store.h"
#include "http/message.h"

namespace varno {

// The `data` of the status answer; keys in the order discovering, revision, source.
struct CatalogStatus {
  bool discovering = false;
  std::optional<std::uint64_t> revision;  // null when no catalog could be loaded
  std::optional<std::string> source;
};

// 200 with {"ok":true,"data":<catalog, compact>,"error":null}. Takes the catalog and releases it.
http::Response respond_catalog(Catalog catalog);

// The catalog answer's text, kept with the catalog it was written from (held, so its address is never
// reused).
using KeptCatalogAnswer = KeptAnswer<std::shared_ptr<const Catalog>>;

// GET /api/catalog: the current catalog, or 500 with the load error's own text. Uses nothing of `state`.
http::Response get_catalog(const AppState& state, const http::Request& req, KeptCatalogAnswer& kept);
// Its kept answer while the current catalog is the one it was written from; none otherwise (and when
// the catalog does not load). Never builds or waits.
std::optional<http::Response> kept_catalog(const AppState& state, const http::Request& req,
                                           KeptCatalogAnswer& kept);

// GET /api/catalog/status: never an error; a failed load shows as null revision and source.
http::Response get_catalog_status();

// The two answers with another built-in pair in place of the compiled-in one (the handlers' test seam).
http::Response catalog_answer(const BuiltinCatalog& builtin, KeptCatalogAnswer& kept);
std::optional<http::Response> kept_catalog_answer(const BuiltinCatalog& builtin, KeptCatalogAnswer& kept);
http::Response catalog_status_answer(const BuiltinCatalog& builtin);

}  // namespace varno
