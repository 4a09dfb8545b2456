// The one body reader every handler calls last, and its refusals. A route's body is a plain record
// declared beside its handler (std::optional for members that may be absent), with its field table
// (`json_record`). The reader works on the request it is given, from any thread.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>

#include "http/body_rules.h"
#include "http/message.h"
#include "json/reader.h"

namespace varno {

// The checks before parsing, in order: a JSON content type (else 415), then the size (else 413).
// Throws http::Rejection.
void check_json_body(const http::Request& req, std::size_t limit);
// The rejection for a reading fault: 400 for syntax, 422 for data.
http::Rejection body_rejection(const json::ReadError& e);

// The request's body as a T. Throws http::Rejection (415, 413, 400 or 422).
template <class T>
T read_json_body(const http::Request& req, std::size_t limit = http::kDefaultBodyLimit) {
  check_json_body(req, limit);
  try {
    return json::parse<T>(req.body);
  } catch (const json::ReadError& e) {
    throw body_rejection(e);
  }
}

// The request's body as one free JSON value (the preference body), with the same checks.
nlohmann::json read_json_value_body(const http::Request& req, std::size_t limit = http::kDefaultBodyLimit);

}  // namespace varno
