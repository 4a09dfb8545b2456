/*
 * Routes are kept in a vector in the order they were added and tried one by one, so the first that
 * fits both path and method wins. Adding a route parses its template once into literal and
 * parameter segments; matching splits the request path with the same helper and compares segment
 * by segment. The result names a route by its index and records the router that made it, which
 * lets dispatch reuse a match made earlier. Routes must all be added before requests are matched,
 * as nothing here locks.
 */
#include "http/router.h"

#include <stdexcept>

#include "http/percent_decode.h"

namespace varno::http {
namespace {

// Calls `fn(segment)` for each segment of a path that starts with '/'; stops early when it returns false.
template <typename Fn>
bool for_each_segment(std::string_view path, Fn&& fn) {
  // Dropping the leading '/' requires a non-empty path, which callers check first. "/" yields one
  // empty segment, and "/a/" yields "a" and then an empty one, which is how a trailing slash comes
  // to count.
  std::string_view rest = path.substr(1);
  for (;;) {
    size_t slash = rest.find('/');
    if (!fn(rest.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

bool answers(std::string_view route_method, std::string_view method) {
  // Other methods compare exactly, case included. A HEAD route added after a GET route for the
  // same path is never reached, since the GET route already answers.
  return route_method == method || (method == "HEAD" && route_method == "GET");
}

}  // namespace

Router::Router() {
  fallback_ = [](Request) -> boost::asio::awaitable<Response> { co_return text_response(404, "Not Found"); };
}

Router& Router::add(std::string method, std::string_view path_template, Handler handler,
                    RouteOptions options) {
  auto refuse = [&](std::string_view why) {
    throw std::invalid_argument("route " + method + " " + std::string(path_template) + ": " +
                                std::string(why));
  };
  if (path_template.empty() || path_template.front() != '/') refuse("the path must start with '/'");
  // `method` is copied rather than moved because `refuse` still reads it for the messages of the
  // checks below.
  Route route{method, std::string(path_template), {}, std::move(handler), options};
  for_each_segment(path_template, [&](std::string_view seg) {
    bool open = seg.find('{') != std::string_view::npos, close = seg.find('}') != std::string_view::npos;
    if (!open && !close) {
      route.segments.push_back({false, std::string(seg)});
    } else if (seg.size() > 2 && seg.front() == '{' && seg.back() == '}' &&
               seg.substr(1, seg.size() - 2).find_first_of("{}") == std::string_view::npos) {
      route.segments.push_back({true, std::string(seg.substr(1, seg.size() - 2))});
    } else {
      refuse("a parameter segment must be \"{name}\"");
    }
    return true;
  });
  // Only identical template text counts as a repeat: "/a/{x}" and "/a/{y}" can both be added, and
  // the earlier one wins for a shared method.
  for (const auto& r : routes_)
    if (r.method == route.method && r.path_template == route.path_template) refuse("added twice");
  routes_.push_back(std::move(route));
  return *this;
}

Router& Router::get(std::string_view t, Handler h, RouteOptions o) {
  return add("GET", t, std::move(h), o);
}
Router& Router::post(std::string_view t, Handler h, RouteOptions o) {
  return add("POST", t, std::move(h), o);
}
Router& Router::put(std::string_view t, Handler h, RouteOptions o) {
  return add("PUT", t, std::move(h), o);
}
Router& Router::del(std::string_view t, Handler h, RouteOptions o) {
  return add("DELETE", t, std::move(h), o);
}

Router& Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  return *this;
}

bool Router::fits(const Route& route, std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  size_t k = 0;
  bool all = for_each_segment(path, [&](std::string_view seg) {
    // A path longer than the template stops here, before `k` could index past the end.
    if (k == route.segments.size()) return false;
    const Segment& want = route.segments[k++];
    return want.param ? !seg.empty() : seg == want.text;
  });
  // The count catches a path that is too short: "/a" against "/a/{id}" ends with k at 1 of 2.
  return all && k == route.segments.size();
}

RouteMatch Router::match(std::string_view method, std::string_view path) const {
  RouteMatch m;
  m.router = this;
  bool path_known = false;
  for (size_t i = 0; i < routes_.size(); ++i) {
    const Route& route = routes_[i];
    if (!fits(route, path)) continue;
    path_known = true;
    // The search goes on after a method mismatch, since a later route may have the same path with
    // the right method.
    if (!answers(route.method, method)) continue;
    m.kind = RouteMatch::Kind::route;
    m.route = i;
    m.options = route.options;
    size_t k = 0;
    for_each_segment(path, [&](std::string_view seg) {
      // No bounds check is needed, as `fits` has shown that both sides have the same number of
      // segments.
      const Segment& want = route.segments[k++];
      if (!want.param) return true;
      // Decoding comes after splitting, so an encoded slash stays inside its parameter: "a%2Fb" is
      // one segment and becomes "a/b".
      auto decoded = percent_decode(seg, false);
      if (!decoded) {
        m.kind = RouteMatch::Kind::rejected;
        m.status = 400;
        m.text = "Invalid URL: cannot decode the path segment `" + std::string(seg) +
                 "` (bad percent-encoding or not UTF-8)";
        // Parameters decoded before the bad one are dropped too, and no later route is tried.
        m.params.clear();
        return false;
      }
      m.params.emplace_back(want.text, std::move(*decoded));
      return true;
    });
    return m;
  }
  m.kind = path_known ? RouteMatch::Kind::wrong_method : RouteMatch::Kind::fallback;
  return m;
}

std::string Router::allowed_methods(std::string_view path) const {
  std::vector<std::string_view> methods;
  auto add_once = [&](std::string_view m) {
    for (auto have : methods)
      if (have == m) return;
    methods.push_back(m);
  };
  for (const auto& route : routes_) {
    if (!fits(route, path)) continue;
    add_once(route.method);
    if (route.method == "GET") add_once("HEAD");
  }
  std::string out;
  for (auto m : methods) {
    if (!out.empty()) out += ", ";
    out += m;
  }
  return out;
}

boost::asio::awaitable<Response> Router::dispatch(Request req) const {
  // A route index means something only in the router that produced it, so a match from another
  // router is made anew.
  if (req.match.router != this || req.match.kind == RouteMatch::Kind::none)
    req.match = match(req.method, req.path);
  switch (req.match.kind) {
    case RouteMatch::Kind::route: {
      req.params = std::move(req.match.params);
      // Failures become answers here, so that the layers around the router see them like any other.
      std::string what = req.method + " " + req.path;
      std::exception_ptr failure;
      try {
        co_return co_await routes_[req.match.route].handler(std::move(req));
      } catch (...) {
        failure = std::current_exception();
      }
      co_return failure_response(failure, what);
    }
    case RouteMatch::Kind::wrong_method: {
      Response res;
      res.status = 405;
      res.headers.add("allow", allowed_methods(req.path));
      co_return res;
    }
    case RouteMatch::Kind::rejected:
      co_return text_response(req.match.status, std::move(req.match.text));
    case RouteMatch::Kind::none:
    case RouteMatch::Kind::fallback:
      break;
  }
  // Copied before `req` is moved into the handler, because the failure answer needs it afterwards.
  std::string what = req.method + " " + req.path;
  std::exception_ptr failure;
  try {
    co_return co_await fallback_(std::move(req));
  } catch (...) {
    failure = std::current_exception();
  }
  co_return failure_response(failure, what);
}

Handler Router::handler(std::shared_ptr<const Router> router) {
  // The lambda keeps the router alive, but the coroutine it returns refers to the router only
  // through `this`, so the handler must outlive each call's coroutine.
  return [router = std::move(router)](Request req) { return router->dispatch(std::move(req)); };
}

}  // namespace varno::http
