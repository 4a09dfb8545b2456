// The HTTP types that handlers see: a buffered request, a response (whole or streamed), and the
// rejection that input parsing throws. Nothing here includes Beast; the server core converts.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/route_match.h"

namespace varno::http {

// Header fields in arrival order. Names compare ignoring ASCII case; a repeated field keeps every value.
class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // The first value of `name`, or nothing.
  std::optional<std::string_view> get(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }
  void add(std::string name, std::string value);
  // Replaces every field of `name` with one.
  void set(std::string_view name, std::string value);
  void remove(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the raw request target
  std::string path;    // the target up to '?', not decoded
  std::string query;   // the target after '?', not decoded; empty when none
  Headers headers;
  std::string body;  // the whole body, within the route's limit
  // Path parameters of the matched route, percent-decoded, in template order.
  std::vector<std::pair<std::string, std::string>> params;
  // Filled in by the server from `Router::match` before the body is read; layers pass it on untouched
  // and the router dispatches by it. Handlers do not read it.
  RouteMatch match;

  // The decoded value of parameter `name`. Requires: the route template has it.
  const std::string& param(std::string_view name) const;
};

// Writes one chunk of a streamed answer. `send` returns false once the client has gone away;
// `closed` turns true as soon as the server notices that (also between sends).
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  virtual boost::asio::awaitable<bool> send(std::string chunk) = 0;
  virtual bool closed() const = 0;
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // When set, the body is this text, shared with other answers and sent from where it lies (`body` is
  // then ignored).
  std::shared_ptr<const std::string> shared_body;
  // When set, the server sends the status and headers, then runs `stream`, writing each chunk as it
  // comes (chunked transfer); `body` is ignored. The connection closes when `stream` returns.
  std::function<boost::asio::awaitable<void>(StreamWriter&)> stream;

  // The length of the body as sent, and its text (for tests and checks, not for sending).
  std::size_t body_size() const;
  std::string body_text() const;
};

// A whole answer with one content type.
Response make_response(unsigned status, std::string content_type, std::string body);
// Plain text: "text/plain; charset=utf-8".
Response text_response(unsigned status, std::string body);
// JSON text: "application/json".
Response json_response(unsigned status, std::string body);
// The same with a body shared with other answers, sent from where it lies.
Response json_response(unsigned status, std::shared_ptr<const std::string> body);

// Thrown while reading a request's inputs (path, query, body): the server answers `status` with `text`
// as a plain-text body. Never used for handler failures, which answer the 500 envelope.
class Rejection : public std::runtime_error {
 public:
  Rejection(unsigned status, std::string text) : std::runtime_error(text), status_(status) {}
  unsigned status() const { return status_; }

 private:
  unsigned status_;
};

// The answer to an exception that escaped a handler: a `Rejection` gives its status and plain text;
// anything else gives 500 "Internal Server Error" and an error line under "varno" naming `request`
// (e.g. "GET /api/x") and the cause, which the client never sees.
Response failure_response(std::exception_ptr error, std::string_view request);

using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

}  // namespace varno::http
