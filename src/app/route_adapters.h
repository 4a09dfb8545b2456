// The adapters that bind a module's handler to the route table. Every handler receives its own
// `AppState` copy; a handler error (anything thrown but an input Rejection) becomes the 500 envelope
// here, in one place.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "api/app_state.h"
#include "app/kept_answers.h"
#include "http/message.h"

namespace varno {

using AsyncApiHandler = boost::asio::awaitable<http::Response> (*)(AppState, http::Request);
using SyncApiHandler = http::Response (*)(const AppState&, const http::Request&);

// Binds a handler to the state; errors become {"ok":false,"data":null,"error":text} with status 500.
http::Handler api_handler(const AppState& state, AsyncApiHandler fn);
http::Handler api_handler(const AppState& state, SyncApiHandler fn);
// The same for a handler whose answer grows with the data (a list): once the route's previous answer
// was long (32 KiB or more), it runs on the blocking pool, so a long list never holds up the other
// connections of an I/O thread; a short one stays on the I/O thread.
http::Handler api_handler_off_io(const AppState& state, SyncApiHandler fn);

// A handler's kept answer: there when what the route kept still holds, none otherwise. It never builds
// or waits, so it runs where the request came in.
using KeptApiHandler = std::optional<http::Response> (*)(const AppState&, const http::Request&);
// The same for a route that keeps its answer between requests: `kept` answers on the I/O thread from
// what was kept (what it throws counts as nothing kept); when it has nothing (or is null), `fn` builds the
// answer (and keeps it), on the I/O thread while the route's last built answer was short, on the blocking
// pool once it was long (32 KiB or more). So a kept answer of any length costs no thread switch, and only a
// long build moves, for as long as it runs.
http::Handler api_handler_kept(const AppState& state, KeptApiHandler kept, SyncApiHandler fn);

// api_handler_kept for the two handlers of a route whose kept answers are the member `part` of the
// state's KeptAnswers; each handler takes that part after the request.
template <auto part, auto kept, auto build>
http::Handler kept_answer_route(const AppState& state) {
  return api_handler_kept(
      state, +[](const AppState& s, const http::Request& r) { return kept(s, r, (*s.kept).*part); },
      +[](const AppState& s, const http::Request& r) { return build(s, r, (*s.kept).*part); });
}
// The same for a handler that may wait on the machine (a GPU tool, a slow mount): on the blocking pool,
// so the other connections of its event loop go on meanwhile; on the event loop itself, sparing the two
// thread switches, while `answers_at_once` (when given) says that this call waits on nothing.
http::Handler api_handler_on_pool(const AppState& state, SyncApiHandler fn,
                                  bool (*answers_at_once)() = nullptr);

}  // namespace varno
