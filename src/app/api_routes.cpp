/*
 * Registers the local API's routes on one router and wraps that router in the layers a request
 * crosses before reaching a handler. Every route closes over the same AppState, through an adapter
 * that gives the handler the form the router takes. Routes whose answers are kept between requests
 * name their store in `s.kept`; the others go through the plain adapters. The router is built
 * first, then handed to build_api_chain for serving.
 */
#include "app/api_routes.h"

#include <memory>

#include "agent/endpoints.h"
#include "app/cors.h"
#include "app/kept_answers.h"
#include "app/origin_guard.h"
#include "app/prefs_endpoints.h"
#include "app/privacy_endpoints.h"
#include "app/route_adapters.h"
#include "app/static_ui.h"
#include "base/error.h"
#include "catalog/endpoints.h"
#include "chat/endpoints.h"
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

// Routes have to be registered here, since build_api_chain takes the router as const.
std::shared_ptr<http::Router> build_api_router(const AppState& s) {
  // The kept-answer routes below each point at a member of KeptAnswers, so a state without them is
  // refused before any route is registered.
  if (!s.kept) throw Error("the API's state has no kept answers");
  auto r = std::make_shared<http::Router>();
  http::RouteOptions json_body;
  json_body.json_body = true;

  // The table, in order.
  r->get("/api/hardware", api_handler_on_pool(s, get_hardware, hardware_probe_answers_at_once));
  r->get("/api/hardware/stream", api_handler(s, get_hardware_stream));
  // The first template argument picks the KeptAnswers member this route uses; the other two are
  // the route's own functions.
  r->get("/api/catalog", kept_answer_route<&KeptAnswers::catalog, kept_catalog, get_catalog>(s));
  r->post("/api/catalog/refresh", api_handler(s, refresh_catalog));
  // get_catalog_status takes no arguments, so a lambda gives it the handler signature. The unary
  // plus turns that lambda into a plain function pointer, like the named handlers elsewhere in the
  // table.
  r->get("/api/catalog/status",
         api_handler(
             s, +[](const AppState&, const http::Request&) { return get_catalog_status(); }));
  r->get("/api/fit/verdicts", kept_answer_route<&KeptAnswers::fit, kept_fit_verdicts, get_fit_verdicts>(s));
  r->get("/api/fit/verdict/{model_id}/{quant_label}", api_handler(s, get_fit_verdict));
  r->get("/api/library", kept_answer_route<&KeptAnswers::library, kept_library, list_library>(s));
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
  r->get("/api/privacy/telemetry/status",
         kept_answer_route<&KeptAnswers::telemetry_status, kept_telemetry_status, get_telemetry_status>(s));
  r->post("/api/privacy/telemetry/toggle", api_handler(s, toggle_telemetry), json_body);
  r->get("/api/privacy/telemetry/preview", api_handler(s, preview_telemetry));
  r->get("/api/prefs/{key}", kept_answer_route<&KeptAnswers::prefs, kept_pref, read_pref>(s));
  r->put("/api/prefs/{key}", api_handler(s, write_pref), json_body);
  // The session list and the session detail below share the member KeptAnswers::chat, so a change
  // to that member concerns both routes.
  r->get("/api/chat/sessions",
         kept_answer_route<&KeptAnswers::chat, kept_chat_sessions, get_chat_sessions>(s));
  r->post("/api/chat/sessions", api_handler(s, create_chat_session), json_body);
  r->get("/api/chat/sessions/{id}",
         kept_answer_route<&KeptAnswers::chat, kept_chat_session_detail, get_chat_session_detail>(s));
  r->del("/api/chat/sessions/{id}", api_handler(s, delete_chat_session));
  r->post("/api/chat/sessions/{id}/rename", api_handler(s, post_chat_session_rename), json_body);
  r->post("/api/chat/sessions/{id}/settings", api_handler(s, post_chat_session_settings), json_body);
  r->post("/api/chat/sessions/{id}/messages", api_handler(s, post_chat_session_message), json_body);
  r->post("/api/chat/agent", api_handler(s, start_agent_stream), json_body);
  r->post("/api/tools/decision", api_handler(s, submit_tool_decision), json_body);
  {
    // Works on a copy, so that kAttachBodyLimit applies to file attachments alone and the other
    // JSON routes keep their own limit.
    http::RouteOptions attach_body = json_body;
    attach_body.body_limit = kAttachBodyLimit;
    r->post("/api/chat/sessions/{id}/files", api_handler(s, attach_chat_file), attach_body);
  }
  r->get("/api/chat/sessions/{id}/workspace", api_handler(s, list_chat_workspace));

  r->fallback(static_ui_handler());
  return r;
}

// CORS sits outside the origin guard so that the guard's refusals also pass back through it and
// get the `vary` header. A preflight is answered in the CORS layer and never reaches the guard or
// the router. Both layers get the same `dev`, which keeps them agreed on the development origins.
http::Handler build_api_chain(std::shared_ptr<const http::Router> router) {
  const bool dev = development_origins_allowed();
  return host_guard(cors_layer(origin_guard(http::Router::handler(std::move(router)), dev), dev));
}

}  // namespace varno
