/*
 * Turns requests into calls on the runtime manager and answers with JSON. The two routes that
 * start a server each build a LaunchSettings, one from the request body and one from a stored
 * model, add a port, and meet in start_and_answer, which launches the process, spawns its health
 * watch and answers the status. The benchmark route instead reads the port and key of the running
 * server from a status snapshot and measures against them. Work that blocks is packed into a job
 * with its own copies and awaited through run_blocking.
 */
#include "runtime/endpoints.h"

#include "api/body_reader.h"
#include "api/envelope.h"
#include "api/origins.h"
#include "base/error.h"
#include "base/runtime.h"
#include "db/database.h"
#include "json/writer.h"
#include "runtime/benchmark.h"
#include "runtime/free_port.h"
#include "runtime/health_watch.h"
#include "runtime/model_load.h"
#include "runtime/runtime_manager.h"

namespace varno {

using json::defaulted;
using json::required;

const json::Record<RuntimeStartReq>& json_record(json::Type<RuntimeStartReq>) {
  using B = RuntimeStartReq;
  // Built once, on the first call, and kept for the life of the program, so the returned reference
  // stays valid. The array form follows this order, which is why the two fields that may be
  // missing come last.
  static const json::Record<B> r{
      "RuntimeStartReq",
      {required<&B::modelPath>("modelPath"), required<&B::modelId>("modelId"),
       required<&B::quantLabel>("quantLabel"), required<&B::nGpuLayers>("nGpuLayers"),
       required<&B::contextLength>("contextLength"), defaulted<&B::kvTypeBytes>("kvTypeBytes"),
       defaulted<&B::runtimeArgs>("runtimeArgs")}};
  return r;
}

const json::Record<BenchmarkReq>& json_record(json::Type<BenchmarkReq>) {
  using B = BenchmarkReq;
  static const json::Record<B> r{"BenchmarkReq",
                                 {required<&B::modelId>("modelId"), required<&B::quantLabel>("quantLabel"),
                                  required<&B::contextLength>("contextLength")}};
  return r;
}

namespace {

// Starts the server with `settings` on a fresh port, hands the run to a health watch and answers the
// status. Process creation happens on the blocking pool.
// The interface that sends the request is the one whose pages may read the server's answers.
asio::awaitable<http::Response> start_and_answer(const AppState& state, const http::Request& req,
                                                 LaunchSettings settings) {
  // Must be set before the job below copies the settings; a later change would not reach the
  // server.
  settings.cors_origin =
      server_cors_origin(visible_header(req.headers, "origin"), development_origins_allowed());
  auto runtime = state.runtime;
  // The job owns a shared pointer and strings, so it is a named local moved into the call rather
  // than a temporary inside the co_await expression (see `run_blocking`).
  auto start = [runtime, settings] { runtime->start_llama_server(settings); };
  co_await run_blocking(std::move(start));
  // Spawned only after the start has returned: the watch takes the key from the status recorded
  // for this port when it begins, and would check without a key if that record were not there yet.
  spawn_runtime_health_task(*state.tasks, runtime, settings.port);
  // Answered without waiting for a health check, so a client learns from a later status whether
  // the server came up.
  co_return respond_runtime_status(runtime->runtime_status_snapshot());
}

}  // namespace

// The chain breaks off after contextLength because write_n_gpu_layers_entry writes its key and
// value itself. The snapshot's api_key is deliberately not a member here; get_runtime_key hands it
// out behind its origin check.
void write_json(json::Writer& w, const RuntimeStatus& s) {
  w.begin_object()
      .member("kind", runtime_kind_text(s.kind))
      .member("modelId", s.model_id)
      .member("quantLabel", s.quant_label)
      .member("pid", s.pid)
      .member("port", s.port)
      .member("contextLength", s.context_length);
  write_n_gpu_layers_entry(w, s.n_gpu_layers);
  w.member("startedAt", s.started_at).member("message", s.message).member("supportsTools", s.supports_tools);
  w.end_object();
}

http::Response respond_runtime_status(const RuntimeStatus& status) {
  return respond_data(status);
}

asio::awaitable<http::Response> post_runtime_start(AppState state, http::Request req) {
  const auto body = read_json_body<RuntimeStartReq>(req);
  LaunchSettings settings;
  settings.model_path = body.modelPath;
  settings.model_id = body.modelId;
  settings.quant_label = body.quantLabel;
  settings.n_gpu_layers = body.nGpuLayers;
  settings.context_length = body.contextLength;
  // Only a missing value becomes 2; an explicit 0 is passed on as 0.
  settings.kv_type_bytes = body.kvTypeBytes.value_or(2);
  settings.runtime_args = body.runtimeArgs;
  settings.port = pick_free_port();
  co_return co_await start_and_answer(state, req, std::move(settings));
}

asio::awaitable<http::Response> post_runtime_load(AppState state, http::Request req) {
  const std::string id = req.param("id");
  const FitQuery query = parse_fit_query(req.query);
  auto db = state.db;
  auto prepare = [db, id, query] { return prepare_model_load(*db, id, query); };
  LaunchSettings settings = co_await run_blocking(std::move(prepare));
  // Picked after the preparation, not before it: nothing reserves the port, so a long preparation
  // would give other programs more time to take it.
  settings.port = pick_free_port();
  co_return co_await start_and_answer(state, req, std::move(settings));
}

asio::awaitable<http::Response> post_runtime_stop(AppState state, http::Request) {
  auto runtime = state.runtime;
  auto stop = [runtime] { runtime->stop_llama_server(); };
  co_await run_blocking(std::move(stop));
  co_return respond_runtime_status(runtime->runtime_status_snapshot());
}

http::Response get_runtime_status(const AppState& state, const http::Request&) {
  return respond_runtime_status(state.runtime->runtime_status_snapshot());
}

http::Response get_runtime_key(const AppState& state, const http::Request& req) {
  // Refused to every page but the program's own even though it only reads: CORS alone keeps the answer
  // from a foreign page's script, this keeps it from reaching a foreign page at all.
  if (auto refusal = foreign_request_refusal(req.headers, development_origins_allowed())) {
    return http::text_response(403, std::string(*refusal));
  }
  std::optional<std::string> key;
  // An empty key leaves the optional unset, so the client gets null and not an empty string.
  if (std::string k = state.runtime->runtime_status_snapshot().api_key; !k.empty()) key = std::move(k);
  http::Response res = respond_data(key);
  res.headers.set("Cache-Control", "no-store");
  return res;
}

asio::awaitable<http::Response> post_runtime_benchmark(AppState state, http::Request req) {
  const auto body = read_json_body<BenchmarkReq>(req);
  // Kind, port and key come from this one snapshot and so describe the same moment. If the server
  // stops afterwards, the measurement meets a dead port and fails.
  const auto status = state.runtime->runtime_status_snapshot();
  if (status.kind != RuntimeKind::running) throw Error(kNoModelRunning);
  if (!status.port) throw Error(kRuntimeHasNoPort);
  const BenchmarkSubject subject{body.modelId, body.quantLabel, body.contextLength};
  auto db = state.db;
  auto measure = [db, port = *status.port, api_key = status.api_key, subject] {
    // Stays outside the try: a failed measurement leaves the job as an exception and writes no
    // row, while a failed insert still returns the run.
    BenchmarkRun run = measure_benchmark(port, api_key, subject);
    try {
      db->insert_benchmark_run(run);
    } catch (const std::exception&) {
      // The measurement stands without its row.
    }
    return run;
  };
  const BenchmarkRun run = co_await run_blocking(std::move(measure));
  co_return respond_data(run);
}

}  // namespace varno
