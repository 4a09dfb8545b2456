// Measuring the running inference server: a warm-up and a measured request on its /completion
// endpoint, and the speeds read from the server's own timing figures. Blocking functions with a time
// limit on every request; run them on the blocking pool. No shared state.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/time.h"
#include "db/benchmark_run.h"

namespace varno {

namespace json {
class Writer;
}
class LocalHttpClient;

inline constexpr const char* kBenchmarkPrompt =
    "Once upon a time in a small village near the mountains there lived";
inline constexpr const char* kBenchmarkFailed = "benchmark request to llama-server failed";

struct BenchmarkLimits {
  std::chrono::milliseconds warm_up{std::chrono::seconds(120)};
  std::chrono::milliseconds measured{std::chrono::seconds(300)};
};

// What the caller asks to record; not compared with the running server.
struct BenchmarkSubject {
  std::string model_id;
  std::string quant_label;
  std::uint32_t context_length = 0;
};

// The exact request body: n_predict 8 for the warm-up, 128 for the measured request.
std::string benchmark_completion_body(bool warm_up);

// The answer parsed as JSON, or nothing when no 2xx answer with a JSON body arrived within `limit`.
std::optional<nlohmann::json> request_benchmark_completion(LocalHttpClient& client, const std::string& url,
                                                           bool warm_up, std::chrono::milliseconds limit);

// The run that a measured answer gives: figures from its `timings` object (0 where missing or of the
// wrong kind), speeds only from enough tokens over at least a millisecond; warm is true.
BenchmarkRun benchmark_run_from_answer(const nlohmann::json& answer, const BenchmarkSubject& subject,
                                       std::uint64_t duration_ms, Timestamp run_at);

// Warm-up (outcome ignored), then the measured request, against the server on `port` with its key.
// Throws varno::Error kBenchmarkFailed when the measured request gives no usable answer; when it could
// not be made for want of descriptors, kBenchmarkFailed, ": " and the system's text ("benchmark request to
// llama-server failed: Too many open files").
BenchmarkRun measure_benchmark(std::uint16_t port, const std::string& api_key,
                               const BenchmarkSubject& subject, const BenchmarkLimits& limits = {});

// {"modelId",...,"runAt"} in the record's member order; runAt in the API's "...Z" form.
void write_json(json::Writer& w, const BenchmarkRun& run);

}  // namespace varno
