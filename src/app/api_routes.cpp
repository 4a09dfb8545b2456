#include "app/api_routes.h"

#include <malloc.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>

#include "agent/endpoints.h"
#include "api/envelope.h"
#include "app/cors.h"
#include "app/origin_guard.h"
#include "app/prefs_endpoints.h"
#include "app/privacy_endpoints.h"
#include "app/static_ui.h"
#include "base/runtime.h"
#include "catalog/endpoints.h"
#include "chat/endpoints.h"
#include "db/database.h"
#include "discovery/endpoints.h"
#include "download/endpoints.h"
#include "fit/endpoints.h"
#include "library/endpoints.h"
#include "ollama/endpoints.h"
#include "probe/endpoints.h"
#include "probe/hardware_probe.h"
#include "probe/hardware_stream.h"
#include "runtime/endpoints.h"

namespace varno {

http::Handler api_handler(const AppState& state, AsyncApiHandler fn) {
  return [state, fn](http::Request req) -> boost::asio::awaitable<http::Response> {
    try {
      co_return co_await fn(state, std::move(req));
    } catch (const http::Rejection&) {
      throw;
    } catch (const std::exception& e) {
      co_return error_response(500, e.what());
    }
  };
}

http::Handler api_handler(const AppState& state, SyncApiHandler fn) {
  return [state, fn](http::Request req) -> boost::asio::awaitable<http::Response> {
    try {
      co_return fn(state, req);
    } catch (const http::Rejection&) {
      throw;
    } catch (const std::exception& e) {
      co_return error_response(500, e.what());
    }
  };
}

namespace {

// An answer up to this size is built on the I/O thread; see `api_handler_off_io`.
constexpr std::size_t kInlineAnswerLimit = 32 * 1024;
constexpr std::size_t kTrimAfterAnswer = 1024 * 1024;

// How long no long answer must have ended before the memory of the last ones goes back.
constexpr std::chrono::milliseconds kIdleBeforeTrim{1000};

// The end of the last long answer (steady clock, nanoseconds), and whether a wait for the quiet that
// follows it is running. Process-wide, as the heap is.
std::atomic<std::int64_t> last_long_answer{0};
std::atomic<bool> trim_armed{false};

std::int64_t steady_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

struct TrimJob {
  std::shared_ptr<Database> db;
  void operator()() const {
    if (db) db->release_memory();
    malloc_trim(0);
  }
};

asio::awaitable<void> trim_when_quiet(std::shared_ptr<Database> db) {
  // Disarmed on every way out, a stopped runtime's dropped wait included; a long answer from then
  // on waits for its own quiet.
  struct Disarm {
    ~Disarm() { trim_armed.store(false); }
  };
  {
    Disarm disarm;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
      const auto since = std::chrono::nanoseconds(steady_now() - last_long_answer.load());
      if (since >= kIdleBeforeTrim) break;
      timer.expires_after(kIdleBeforeTrim - since);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  co_await run_blocking(TrimJob{std::move(db)});
}

// During a burst of long answers the heap keeps the pages the rows and bodies used, so the next
// answer reuses them instead of faulting fresh ones in; once the burst is over (no long answer for
// `kIdleBeforeTrim`) the free pages and the idle connections' page caches go back to the system.
void after_long_answer(const AppState& state) {
  if (state.tasks == nullptr) {
    TrimJob{state.db}();
    return;
  }
  last_long_answer.store(steady_now());
  if (trim_armed.exchange(true)) return;
  state.tasks->spawn(trim_when_quiet(state.db));
}

// A sync handler's call as a named function object for the blocking pool (see `run_blocking`).
struct HandlerCall {
  AppState state;
  SyncApiHandler fn;
  http::Request req;

  http::Response operator()() {
    try {
      http::Response res = fn(state, req);
      if (res.body_size() >= kTrimAfterAnswer) after_long_answer(state);
      return res;
    } catch (const http::Rejection&) {
      throw;
    } catch (const std::exception& e) {
      return error_response(500, e.what());
    }
  }
};

}  // namespace

http::Handler api_handler_off_io(const AppState& state, SyncApiHandler fn) {
  // The route's previous answer tells whether the next one is worth the move to the pool: a short
  // list stays on the I/O thread, where it costs less than the two thread switches would.
  auto last_size = std::make_shared<std::atomic<std::size_t>>(0);
  return [state, fn, last_size](http::Request req) -> boost::asio::awaitable<http::Response> {
    HandlerCall call{state, fn, std::move(req)};
    http::Response res;
    if (last_size->load(std::memory_order_relaxed) < kInlineAnswerLimit) {
      res = call();
    } else {
      res = co_await run_blocking(std::move(call));
    }
    last_size->store(res.body_size(), std::memory_order_relaxed);
    co_return res;
  };
}

http::Handler api_handler_on_pool(const AppState& state, SyncApiHandler fn, bool (*answers_at_once)()) {
  return [state, fn, answers_at_once](http::Request req) -> boost::asio::awaitable<http::Response> {
    HandlerCall call{state, fn, std::move(req)};
    if (answers_at_once != nullptr && answers_at_once()) co_return call();
    co_return co_await run_blocking(std::move(call));
  };
}

std::shared_ptr<http::Router> build_api_router(const AppState& s) {
  auto r = std::make_shared<http::Router>();
  http::RouteOptions json_body;
  json_body.json_body = true;

  // The table, in order.
  r->get("/api/hardware", api_handler_on_pool(s, get_hardware, hardware_probe_answers_at_once));
  r->get("/api/hardware/stream", api_handler(s, get_hardware_stream));
  r->get("/api/catalog", api_handler(
                             s, +[](const AppState& st, const http::Request&) { return get_catalog(st); }));
  r->post("/api/catalog/refresh", api_handler(s, refresh_catalog));
  r->get("/api/catalog/status",
         api_handler(
             s, +[](const AppState&, const http::Request&) { return get_catalog_status(); }));
  r->get("/api/fit/verdicts", api_handler(s, get_fit_verdicts));
  r->get("/api/fit/verdict/{model_id}/{quant_label}", api_handler(s, get_fit_verdict));
  r->get("/api/library", api_handler_off_io(s, list_library));
  r->get("/api/library/dir", api_handler(s, get_library_dir));
  r->post("/api/library/relocate", api_handler(s, request_library_relocate), json_body);
  r->get("/api/fit/local/{id}", api_handler(s, get_local_fit));
  r->post("/api/library/delete/{id}", api_handler(s, delete_installed_model));
  r->get("/api/downloads", api_handler_off_io(s, get_downloads));
  r->post("/api/downloads/start", api_handler(s, start_download), json_body);
  r->del("/api/downloads/{id}/cancel", api_handler(s, cancel_download));
  r->post("/api/downloads/{id}/pause", api_handler(s, pause_download));
  r->post("/api/downloads/{id}/resume", api_handler(s, resume_download));
  r->get("/api/ollama/models", api_handler(s, list_ollama_models));
  r->post("/api/ollama/adopt", api_handler(s, adopt_ollama_model), json_body);
  r->post("/api/runtime/start", api_handler(s, post_runtime_start), json_body);
  r->post("/api/runtime/load/{id}", api_handler(s, post_runtime_load));
  r->post("/api/runtime/stop", api_handler(s, post_runtime_stop));
  r->get("/api/runtime/status", api_handler(s, get_runtime_status));
  r->get("/api/runtime/key", api_handler(s, get_runtime_key));
  r->post("/api/runtime/benchmark", api_handler(s, post_runtime_benchmark), json_body);
  r->get("/api/privacy/network-log", api_handler_off_io(s, get_network_log));
  r->get("/api/privacy/telemetry/status", api_handler(s, get_telemetry_status));
  r->post("/api/privacy/telemetry/toggle", api_handler(s, toggle_telemetry), json_body);
  r->get("/api/privacy/telemetry/preview", api_handler(s, preview_telemetry));
  r->get("/api/prefs/{key}", api_handler(s, read_pref));
  r->put("/api/prefs/{key}", api_handler(s, write_pref), json_body);
  r->get("/api/chat/sessions", api_handler_off_io(s, get_chat_sessions));
  r->post("/api/chat/sessions", api_handler(s, create_chat_session), json_body);
  r->get("/api/chat/sessions/{id}", api_handler_off_io(s, get_chat_session_detail));
  r->del("/api/chat/sessions/{id}", api_handler(s, delete_chat_session));
  r->post("/api/chat/sessions/{id}/rename", api_handler(s, post_chat_session_rename), json_body);
  r->post("/api/chat/sessions/{id}/settings", api_handler(s, post_chat_session_settings), json_body);
  r->post("/api/chat/sessions/{id}/messages", api_handler(s, post_chat_session_message), json_body);
  r->post("/api/chat/agent", api_handler(s, start_agent_stream), json_body);
  r->post("/api/tools/decision", api_handler(s, submit_tool_decision), json_body);
  {
    http::RouteOptions attach_body = json_body;
    attach_body.body_limit = kAttachBodyLimit;
    r->post("/api/chat/sessions/{id}/files", api_handler(s, attach_chat_file), attach_body);
  }
  r->get("/api/chat/sessions/{id}/workspace", api_handler(s, list_chat_workspace));

  r->fallback(static_ui_handler());
  return r;
}

http::Handler build_api_chain(std::shared_ptr<const http::Router> router) {
  const bool dev = development_origins_allowed();
  return host_guard(cors_layer(origin_guard(http::Router::handler(std::move(router)), dev), dev));
}

}  // namespace varno
