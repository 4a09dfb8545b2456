/*
 * Sends GPU figures as server-sent events from a coroutine that waits for a deadline, samples,
 * formats and sends. The loop ends when the writer is closed or a send reports failure. Sampling
 * is a plain blocking call between two suspension points, so one stream has at most one sample
 * under way.
 */
#include "probe/hardware_stream.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "json/writer.h"
#include "probe/gpu_probe.h"
#include "probe/nvml_session.h"

namespace varno {

std::optional<GpuTelemetry> sample_primary_gpu(const std::string& nvml_library) {
  const auto nvml = NvmlSession::open(nvml_library.empty() ? default_nvml_library() : nvml_library);
  if (!nvml) return std::nullopt;
  const auto device = nvml->device_by_index(0);
  if (!device) return std::nullopt;
  const auto memory = nvml->memory_info(*device);
  // Without memory figures the whole sample is dropped, so the event carries null and not zeros
  // that look measured.
  if (!memory) return std::nullopt;
  GpuTelemetry t;
  t.vram_used_bytes = memory->used;
  t.vram_free_bytes = memory->free;
  nvml->read_live_figures(*device, t);
  return t;
}

std::string hardware_stream_event(const std::optional<GpuTelemetry>& sample) {
  std::string event = "data: ";
  json::Writer(event).value(sample);
  event += "\n\n";
  return event;
}

// `options` is taken by value so that the coroutine frame owns it; `out` is a reference and must
// outlive the coroutine.
boost::asio::awaitable<void> poll_hardware_stream(http::StreamWriter& out, HardwareStreamOptions options) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  auto deadline = std::chrono::steady_clock::now();
  while (!out.closed()) {
    // An absolute time: with a one-second period, a tick at 0 s that takes 0.3 s is followed at 1
    // s, not at 1.3 s.
    timer.expires_at(deadline);
    co_await timer.async_wait(boost::asio::use_awaitable);
    // The next deadline is set before sampling, so sampling time does not shift the schedule.
    deadline += options.period;
    // The client may have left during the wait, and a sample would then be wasted.
    if (out.closed()) break;
    if (!co_await out.send(hardware_stream_event(sample_primary_gpu(options.nvml_library)))) break;
  }
}

http::Response get_hardware_stream(const AppState& /*state*/, const http::Request& /*req*/) {
  http::Response res;
  res.status = 200;
  res.headers.set("Content-Type", "text/event-stream");
  res.headers.set("Cache-Control", "no-cache");
  res.stream = [](http::StreamWriter& out) -> boost::asio::awaitable<void> {
    return poll_hardware_stream(out);
  };
  return res;
}

}  // namespace varno
