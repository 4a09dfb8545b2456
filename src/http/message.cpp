#include "http/message.h"

#include <algorithm>

#include "base/log.h"

namespace varno::http {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (iequals(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

void Headers::add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }

void Headers::set(std::string_view name, std::string value) {
  remove(name);
  fields_.push_back({std::string(name), std::move(value)});
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.name, name); });
}

const std::string& Request::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  throw std::logic_error("route has no parameter " + std::string(name));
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

Response failure_response(std::exception_ptr error, std::string_view request) {
  try {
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
