// The router: an ordered list of routes (method, path template, handler, options) and a fallback.
//
// A template is a path of segments; a segment "{name}" matches exactly one non-empty segment, handed to
// the handler percent-decoded in `Request::params` (a segment with bad percent-encoding or that does not
// decode to UTF-8 is refused with 400 "Invalid URL: ..."). Other segments compare byte for byte, so a
// trailing slash makes a different path. A GET route also answers HEAD. A path that some route has, but
// not with the request's method, is answered 405 with an `Allow` header; every other request goes to
// the fallback, whatever its method.
//
// Build the router on one thread, then share it read-only (`std::shared_ptr<const Router>`): `match`
// and `dispatch` are safe to call from any number of threads at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"
#include "http/route_match.h"

namespace varno::http {

class Router {
 public:
  Router();

  // Adds a route after those already added. `method` is compared exactly ("GET", "POST", ...).
  // Throws std::invalid_argument for a template that does not start with '/', has an empty or
  // unclosed "{...}" segment, or repeats a method and template already added.
  Router& add(std::string method, std::string_view path_template, Handler handler, RouteOptions options = {});
  Router& get(std::string_view path_template, Handler handler, RouteOptions options = {});
  Router& post(std::string_view path_template, Handler handler, RouteOptions options = {});
  Router& put(std::string_view path_template, Handler handler, RouteOptions options = {});
  Router& del(std::string_view path_template, Handler handler, RouteOptions options = {});

  // The handler of every request that no route's path matches. Default: 404 "Not Found".
  Router& fallback(Handler handler);

  // Matches a raw (not decoded) path without the query. Cheap: the server calls it once the header is
  // in, to learn the route's body options. Never throws for any input path.
  RouteMatch match(std::string_view method, std::string_view path) const;

  // Answers one request: by `req.match` when this router made it, otherwise after matching
  // `req.method` and `req.path`. Exceptions of the handler pass through to the caller.
  boost::asio::awaitable<Response> dispatch(Request req) const;

  // The router as a handler, for layers to wrap: `Handler layer(Handler inner)`.
  static Handler handler(std::shared_ptr<const Router> router);

 private:
  struct Segment {
    bool param = false;
    std::string text;  // the literal segment, or the parameter's name
  };
  struct Route {
    std::string method;
    std::string path_template;
    std::vector<Segment> segments;
    Handler handler;
    RouteOptions options;
  };

  // True when the template's segments fit the path's shape (parameters not yet decoded).
  static bool fits(const Route& route, std::string_view path);
  // The methods of every route whose template fits `path`, in route order, HEAD after GET.
  std::string allowed_methods(std::string_view path) const;

  std::vector<Route> routes_;
  Handler fallback_;
};

}  // namespace varno::http
