#include "discovery/endpoints.h"

#include <exception>
#include <optional>
#include <string>

#include "api/envelope.h"
#include "catalog/endpoints.h"
#include "catalog/store.h"
#include "discovery/refresh.h"

namespace varno {

boost::asio::awaitable<http::Response> refresh_catalog(AppState state, http::Request) {
  std::optional<std::string> failure;
  try {
    co_await refresh_catalog_from_hub(state.db);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) co_return error_response(500, *failure);
  try {
    co_return respond_catalog(load_catalog());
  } catch (const std::exception& e) {
    co_return error_response(500, e.what());
  }
}

}  // namespace varno
