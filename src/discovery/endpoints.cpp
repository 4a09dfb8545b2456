/*
 * Waits for the whole refresh before loading the catalog; if the refresh throws, nothing is
 * loaded.
 */
#include "discovery/endpoints.h"

#include "catalog/endpoints.h"
#include "catalog/store.h"
#include "discovery/refresh.h"

namespace varno {

boost::asio::awaitable<http::Response> refresh_catalog(AppState state, http::Request) {
  co_await refresh_catalog_from_hub(state.db);
  co_return respond_catalog(load_catalog());
}

}  // namespace varno
