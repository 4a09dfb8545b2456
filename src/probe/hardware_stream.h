// GET /api/hardware/stream: server-sent events carrying the live figures of the GPU at index 0 of the
// management library, once a period (one second), until the client goes away. Each tick loads the library,
// samples the device and unloads it again; nothing is kept between ticks or shared between streams. The
// sample runs on the worker that serves the connection and blocks it while the library is loaded.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "api/app_state.h"
#include "http/message.h"
#include "probe/gpu_info.h"

namespace varno {

struct HardwareStreamOptions {
  // The management library to load; empty: default_nvml_library().
  std::string nvml_library;
  std::chrono::steady_clock::duration period = std::chrono::seconds(1);
};

// The figures of device 0: nothing when the library cannot be loaded or initialised, the device cannot
// be opened or its memory cannot be read; other readings that fail are 0. No compute-capability filter
// and no `nvidia-smi` fallback.
std::optional<GpuTelemetry> sample_primary_gpu(const std::string& nvml_library);

// "data: <figures as JSON, or null>\n\n".
std::string hardware_stream_event(const std::optional<GpuTelemetry>& sample);

// Writes one event per tick into `out`: the first at once, then one each period on a fixed schedule
// (ticks that fell behind follow immediately, none is skipped). Returns when the client has gone.
boost::asio::awaitable<void> poll_hardware_stream(http::StreamWriter& out,
                                                  HardwareStreamOptions options = {});

// The event-stream answer: 200, Content-Type "text/event-stream", Cache-Control "no-cache". Uses nothing
// of `state` or `req`; never answers an error.
http::Response get_hardware_stream(const AppState& state, const http::Request& req);

}  // namespace varno
