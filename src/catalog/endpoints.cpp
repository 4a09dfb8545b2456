#include "catalog/endpoints.h"

#include <exception>
#include <utility>

#include "api/envelope.h"
#include "catalog/refresh_flag.h"

namespace varno {

// `catalog` is owned here and released when the answer has been written.
http::Response respond_catalog(Catalog catalog) {
  return respond_data(catalog);
}

http::Response get_catalog(const AppState& /*state*/) {
  return catalog_answer(builtin_catalog());
}

http::Response get_catalog_status() {
  return catalog_status_answer(builtin_catalog());
}

http::Response catalog_answer(const BuiltinCatalog& builtin) {
  try {
    return respond_data(*load_shared_catalog(builtin));
  } catch (const std::exception& e) {
    return error_response(500, e.what());
  }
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
