/*
 * Holds the header list's operations, the path parameter lookup and the builders of whole answers.
 * The text and JSON builders all go through make_response, which sets the status, content type and
 * body. failure_response uses the text builder to turn an escaped exception into an answer.
 */
#include "http/message.h"

#include <algorithm>

#include "base/log.h"
#include "base/text.h"

namespace varno::http {

// The view points into the stored field, so it must not outlive a change to the list.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (equals_ignore_case(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

void Headers::add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

void Headers::set(std::string_view name, std::string value) {
  // Removal comes before the name is copied, so `name` must not view a field of this list. The new
  // field goes to the end.
  remove(name);
  fields_.push_back({std::string(name), std::move(value)});
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equals_ignore_case(f.name, name); });
}

const std::string& Request::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  // If this escapes a handler, failure_response makes it a 500, not a client error.
  throw std::logic_error("route has no parameter " + std::string(name));
}

std::size_t Response::body_size() const {
  return shared_body ? shared_body->size() : body.size();
}

std::string Response::body_text() const {
  return shared_body ? *shared_body : body;
}

Response make_response(unsigned status, std::string content_type, std::string body) {
  Response r;
  r.status = status;
  r.headers.add("content-type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Response text_response(unsigned status, std::string body) {
  return make_response(status, "text/plain; charset=utf-8", std::move(body));
}

Response json_response(unsigned status, std::string body) {
  return make_response(status, "application/json", std::move(body));
}

Response json_response(unsigned status, std::shared_ptr<const std::string> body) {
  // The explicit string picks the other overload; this one would call itself.
  Response r = json_response(status, std::string());
  r.shared_body = std::move(body);
  return r;
}

Response failure_response(std::exception_ptr error, std::string_view request) {
  try {
    // `error` must not be null: rethrowing a null pointer is undefined.
    std::rethrow_exception(error);
  } catch (const Rejection& r) {
    return text_response(r.status(), r.what());
  } catch (const std::exception& e) {
    logger("varno")->error("request {} failed: {}", request, e.what());
  } catch (...) {
    logger("varno")->error("request {} failed", request);
  }
  return text_response(500, "Internal Server Error");
}

}  // namespace varno::http
