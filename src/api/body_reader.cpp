/*
 * Runs the checks that precede parsing and turns a parse fault into the refusal to throw. The
 * typed reader template in the header and the free-value reader here both go through these two
 * steps.
 */
#include "api/body_reader.h"

#include <string>

namespace varno {

void check_json_body(const http::Request& req, std::size_t limit) {
  if (!http::is_json_content_type(req.headers.get("content-type"))) {
    throw http::Rejection(415, std::string(http::kNotJsonContentType));
  }
  // A body of exactly `limit` bytes passes; one byte more gets the 413.
  if (req.body.size() > limit) throw http::Rejection(413, std::string(http::kBodyTooLarge));
}

http::Rejection body_rejection(const json::ReadError& e) {
  if (e.kind() == json::ReadError::Kind::syntax) {
    return http::Rejection(400, std::string("Failed to parse the request body as JSON: ") + e.what());
  }
  return http::Rejection(
      422, std::string("Failed to deserialize the JSON body into the target type: ") + e.what());
}

nlohmann::json read_json_value_body(const http::Request& req, std::size_t limit) {
  check_json_body(req, limit);
  try {
    return json::parse_value(req.body);
  } catch (const json::ReadError& e) {
    throw body_rejection(e);
  }
}

}  // namespace varno
