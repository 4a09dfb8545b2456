/*
 * Decodes the fit query string into optional numbers; defaults are applied only when a caller asks
 * for effective values.
 */
#include "fit/fit_query.h"

#include "http/query.h"

namespace varno {

std::uint8_t FitQuery::effective_kv_type_bytes() const {
  if (!kv_type_bytes) return 2;
  return *kv_type_bytes <= 1 ? 1 : 2;
}

FitQuery parse_fit_query(std::string_view query) {
  const auto q = http::parse_query(query);
  FitQuery out;
  out.ctx = q.get_u32("ctx");
  out.kv_type_bytes = q.get_u8("kvTypeBytes");
  return out;
}

}  // namespace varno
