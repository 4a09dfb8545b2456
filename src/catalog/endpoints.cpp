#include "catalog/endpoints.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "api/envelope.h"
#include "catalog/refresh_flag.h"

namespace varno {

// `catalog` is owned here and released when the answer has been written.
http::Response respond_catalog(Catalog catalog) {
  return respond_data(catalog);
}

http::Response get_catalog(const AppState& /*state*/, const http::Request& /*req*/, KeptCatalogAnswer& kept) {
  return catalog_answer(builtin_catalog(), kept);
}

std::optional<http::Response> kept_catalog(const AppState& /*state*/, const http::Request& /*req*/,
                                           KeptCatalogAnswer& kept) {
  return kept_catalog_answer(builtin_catalog(), kept);
}

http::Response get_catalog_status() {
  return catalog_status_answer(builtin_catalog());
}

http::Response catalog_answer(const BuiltinCatalog& builtin, KeptCatalogAnswer& kept) {
  std::shared_ptr<const Catalog> catalog = load_shared_catalog(builtin);
  return http::json_response(200, kept.get({}, catalog, [&](const std::string* last) {
    std::string body;
    body.reserve(
        std::max<std::size_t>((last ? last->size() : 0) + 1024, 256 + catalog->entries.size() * 1024));
    json::Writer w(body);
    begin_ok_body(w);
    w.value(*catalog);
    finish_ok_body(w);
    return KeptCatalogAnswer::Built{std::move(body), catalog};
  }));
}

std::optional<http::Response> kept_catalog_answer(const BuiltinCatalog& builtin, KeptCatalogAnswer& kept) {
  std::shared_ptr<const Catalog> catalog;
  try {
    catalog = load_shared_catalog(builtin);
  } catch (const std::exception&) {
    return std::nullopt;  // the handler answers the load's failure
  }
  auto text = kept.find({}, catalog);
  if (!text) return std::nullopt;
  return http::json_response(200, std::move(text));
}

void write_json(json::Writer& w, const CatalogStatus& status) {
  w.begin_object()
      .member("discovering", status.discovering)
      .member("revision", status.revision)
      .member("source", status.source)
      .end_object();
}

http::Response catalog_status_answer(const BuiltinCatalog& builtin) {
  CatalogStatus status;
  try {
    const auto catalog = load_shared_catalog(builtin);
    status.revision = catalog->revision;
    status.source = catalog->source;
  } catch (const std::exception&) {
    // The status answers in every case; an unloadable catalog shows as nulls.
  }
  // Read after the load, so a finishing discovery may show as running beside its own result.
  status.discovering = catalog_refresh_busy.load();
  return respond_data(status);
}

}  // namespace varno
