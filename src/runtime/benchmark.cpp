/*
 * Measures a model's speed through the completion endpoint of a server on the loopback address. A
 * short warm-up request goes first and its answer is dropped; a longer one follows and is timed.
 * Token counts and speeds come from the server's own `timings`, while the duration is wall time
 * seen from here. The resulting record can then be written as JSON.
 */
#include "runtime/benchmark.h"

#include "base/error.h"
#include "json/model_output.h"
#include "json/writer.h"
#include "platform/os_error.h"
#include "runtime/answer_timings.h"
#include "runtime/local_http.h"

namespace varno {
namespace {

// The pointer refers into `object`, so it is valid only while that value lives unchanged; null
// stands for a non-object or an absent name.
const nlohmann::json* member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// Tokens per second, or 0 when the sample is too small to divide: `tokens` must exceed
// `more_than`, and the time must reach 1 ms. For example, 128 tokens in 2000 ms give 64. The
// negated comparison also turns away NaN.
float speed(std::uint32_t tokens, std::uint32_t more_than, double ms) {
  if (tokens <= more_than || !(ms >= 1.0)) return 0.0f;
  return static_cast<float>(static_cast<double>(tokens) * 1000.0 / ms);
}

}  // namespace

// Turning off the prompt cache makes the measured request process the prompt again although the
// warm-up just sent the same one; ignoring the end token keeps generation from stopping early.
std::string benchmark_completion_body(bool warm_up) {
  std::string body = R"({"cache_prompt":false,"ignore_eos":true,"n_predict":)";
  body += warm_up ? "8" : "128";
  body += R"(,"prompt":)";
  json::append_quoted(body, kBenchmarkPrompt);
  body += R"(,"temperature":0.0})";
  return body;
}

std::optional<nlohmann::json> request_benchmark_completion(LocalHttpClient& client, const std::string& url,
                                                           bool warm_up, std::chrono::milliseconds limit) {
  const auto answer = client.post_json(url, benchmark_completion_body(warm_up), limit);
  // An error status is a failed request, whatever its body says: its figures are not a measurement.
  if (!answer || answer->status < 200 || answer->status > 299) return std::nullopt;
  auto parsed = json::parse_model_output(answer->body);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

BenchmarkRun benchmark_run_from_answer(const nlohmann::json& answer, const BenchmarkSubject& subject,
                                       std::uint64_t duration_ms, Timestamp run_at) {
  BenchmarkRun run;
  run.model_id = subject.model_id;
  run.quant_label = subject.quant_label;
  run.context_length = subject.context_length;
  if (const auto* timings = member(answer, "timings")) {
    // A count keeps its low 32 bits.
    const AnswerTimings t = answer_timings(*timings);
    run.prompt_tokens = static_cast<std::uint32_t>(t.prompt_n);
    run.gen_tokens = static_cast<std::uint32_t>(t.predicted_n);
    // The prompt needs at least 2 tokens for a speed and the generation at least 8; below that the
    // counts are still recorded, with speed 0.
    run.prompt_eval_tok_per_s = speed(run.prompt_tokens, 1, t.prompt_ms);
    run.gen_tok_per_s = speed(run.gen_tokens, 7, t.predicted_ms);
  }
  run.warm = true;
  run.duration_ms = duration_ms;
  run.run_at = run_at;
  return run;
}

BenchmarkRun measure_benchmark(std::uint16_t port, const std::string& api_key,
                               const BenchmarkSubject& subject, const BenchmarkLimits& limits) {
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/completion";
  LocalHttpClient client(api_key);
  (void)request_benchmark_completion(client, url, true, limits.warm_up);
  // Started after the warm-up returns, so its time stays out of the duration.
  const auto started = std::chrono::steady_clock::now();
  const auto answer = request_benchmark_completion(client, url, false, limits.measured);
  if (!answer) {
    // A request refused a descriptor says so.
    if (const int shortage = client.descriptor_shortage()) {
      throw Error(std::string(kBenchmarkFailed) + ": " + platform::system_text(shortage));
    }
    throw Error(kBenchmarkFailed);
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return benchmark_run_from_answer(*answer, subject, ms > 0 ? static_cast<std::uint64_t>(ms) : 0, now_utc());
}

void write_json(json::Writer& w, const BenchmarkRun& r) {
  w.begin_object()
      .member("modelId", r.model_id)
      .member("quantLabel", r.quant_label)
      .member("contextLength", r.context_length)
      .member("promptTokens", r.prompt_tokens)
      .member("genTokens", r.gen_tokens)
      .member("promptEvalTokPerS", r.prompt_eval_tok_per_s)
      .member("genTokPerS", r.gen_tok_per_s)
      .member("warm", r.warm)
      .member("durationMs", r.duration_ms)
      .member("runAt", r.run_at)
      .end_object();
}

}  // namespace varno
