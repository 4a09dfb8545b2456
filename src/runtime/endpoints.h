// The runtime routes: POST /api/runtime/start, POST /api/runtime/load/{id}, POST /api/runtime/stop,
// GET /api/runtime/status, GET /api/runtime/key and POST /api/runtime/benchmark, and the JSON form of
// `RuntimeStatus` they answer with. Starts, stops, loads and benchmarks run on the blocking pool, so no
// worker waits on the child lock, a process or the inference server; the handlers keep nothing between
// requests.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/app_state.h"
#include "http/message.h"
#include "json/reader.h"
#include "runtime/runtime_status.h"

namespace varno {

// The request bodies of these routes, with their field tables for the body reader.
// POST /api/runtime/start. Array form: 5 to 7 elements.
struct RuntimeStartReq {
  std::string modelPath;
  std::string modelId;
  std::string quantLabel;
  std::int32_t nGpuLayers = 0;
  std::uint32_t contextLength = 0;
  std::optional<std::uint8_t> kvTypeBytes;
  std::vector<std::string> runtimeArgs;
};

// POST /api/runtime/benchmark.
struct BenchmarkReq {
  std::string modelId;
  std::string quantLabel;
  std::uint32_t contextLength = 0;
};

const json::Record<RuntimeStartReq>& json_record(json::Type<RuntimeStartReq>);
const json::Record<BenchmarkReq>& json_record(json::Type<BenchmarkReq>);

namespace json {
class Writer;
}

inline constexpr const char* kNoModelRunning =
    "no model is running — load a model first (HW-5 benchmark needs a live runtime)";
inline constexpr const char* kRuntimeHasNoPort = "runtime has no port";

// The ten keys in declared order; empty optionals as null.
void write_json(json::Writer& w, const RuntimeStatus& status);
// 200 with {"ok":true,"data":<status>,"error":null}.
http::Response respond_runtime_status(const RuntimeStatus& status);

boost::asio::awaitable<http::Response> post_runtime_start(AppState state, http::Request req);
boost::asio::awaitable<http::Response> post_runtime_load(AppState state, http::Request req);
boost::asio::awaitable<http::Response> post_runtime_stop(AppState state, http::Request req);
http::Response get_runtime_status(const AppState& state, const http::Request& req);
// GET /api/runtime/key: the running server's key as `data` (null when none runs), for the interface's
// direct road; "Cache-Control: no-store". A request from a foreign origin or a cross-site context gets
// the origin guard's 403, GET or not.
http::Response get_runtime_key(const AppState& state, const http::Request& req);
boost::asio::awaitable<http::Response> post_runtime_benchmark(AppState state, http::Request req);

}  // namespace varno
