#include "runtime/benchmark.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/error.h"
#include "json/writer.h"
#include "runtime/free_port.h"
#include "runtime/health_watch.h"
#include "runtime/runtime_manager.h"
#include "standin_env.h"
#include "support/eventually.h"
#include "support/faults.h"

namespace varno {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(Benchmark, CompletionBodyIsExact) {
  // The whole text is compared, so the order of the keys and the spelling of the numbers (0.0, not
  // 0) count as well as the values.
  EXPECT_EQ(benchmark_completion_body(true),
            R"({"cache_prompt":false,"ignore_eos":true,"n_predict":8,"prompt":"Once upon a time in a small )"
            R"(village near the mountains there lived","temperature":0.0})");
  // Offset 40 is the length of the text before n_predict, {"cache_prompt":false,"ignore_eos":true,
  // so the measured body begins exactly as the warm-up body does and differs at the token count:
  // 128 instead of 8.
  EXPECT_EQ(benchmark_completion_body(false).find(R"("n_predict":128,)"), 40u);
  EXPECT_EQ(std::string(kBenchmarkPrompt).size(), 66u);
}

// Speed is tokens * 1000 / ms: 14 tokens in 7 ms give 2000, 128 in 1600 ms give 80. A sample too
// small gives speed 0 but keeps its count: 7 generated tokens are too few where 8 are enough, 1
// prompt token is too few, and so are times of 0.5 and 0.9 ms. A count written as 14.0, as -5 or
// as a string reads as 0, while 4294967310, which is 2^32 + 14, wraps to 14. Timings of the wrong
// shape give zeros and do not throw.
TEST(Benchmark, FiguresFromTimings) {
  struct Case {
    const char* answer;
    std::uint32_t prompt_n, predicted_n;
    float prompt_speed, gen_speed;
  } cases[] = {
      {R"({"timings":{"prompt_n":14,"prompt_ms":7.0,"predicted_n":128,"predicted_ms":1600.0}})", 14, 128,
       2000.0f, 80.0f},
      {R"({"timings":{"prompt_n":14,"prompt_ms":7,"predicted_n":7,"predicted_ms":100.0}})", 14, 7, 2000.0f,
       0.0f},
      {R"({"timings":{"prompt_n":1,"prompt_ms":7.0,"predicted_n":8,"predicted_ms":100}})", 1, 8, 0.0f, 80.0f},
      {R"({"timings":{"prompt_n":20,"prompt_ms":0.5,"predicted_n":8,"predicted_ms":0.9}})", 20, 8, 0.0f,
       0.0f},
      {R"({"timings":{"prompt_n":14.0,"prompt_ms":7.0,"predicted_n":-5,"predicted_ms":1.0}})", 0, 0, 0.0f,
       0.0f},
      {R"({"timings":{"prompt_n":4294967310,"prompt_ms":"7","predicted_n":"9"}})", 14, 0, 0.0f, 0.0f},
      {R"({"timings":[1,2]})", 0, 0, 0.0f, 0.0f},
      {R"({"error":{"message":"x"}})", 0, 0, 0.0f, 0.0f},
      {R"([{"timings":{"prompt_n":14}}])", 0, 0, 0.0f, 0.0f},
  };
  const BenchmarkSubject subject{"org/m", "Q4", 4096};
  const Timestamp at = now_utc();
  for (const auto& c : cases) {
    // The duration of 42 ms and the start time are passed in and must come back unchanged; they
    // are not derived from the answer.
    const auto run = benchmark_run_from_answer(json::parse(c.answer), subject, 42, at);
    EXPECT_EQ(run.prompt_tokens, c.prompt_n) << c.answer;
    EXPECT_EQ(run.gen_tokens, c.predicted_n) << c.answer;
    EXPECT_EQ(run.prompt_eval_tok_per_s, c.prompt_speed) << c.answer;
    EXPECT_EQ(run.gen_tok_per_s, c.gen_speed) << c.answer;
    EXPECT_TRUE(run.warm);
    EXPECT_EQ(run.model_id, "org/m");
    EXPECT_EQ(run.context_length, 4096u);
    EXPECT_EQ(run.duration_ms, 42u);
    EXPECT_EQ(run.run_at, at);
  }
}

TEST(Benchmark, JsonForm) {
  BenchmarkRun run{"org/m", "Q4_K_M", 4096, 14,   128,
                   2000.0f, 80.5f,    true, 1234, *parse_rfc3339("2025-01-02T03:04:05.250Z")};
  // 80.5 has an exact binary form, so the float prints without stray digits. The time keeps its
  // milliseconds and the Z suffix.
  EXPECT_EQ(
      varno::json::to_json(run),
      R"({"modelId":"org/m","quantLabel":"Q4_K_M","contextLength":4096,"promptTokens":14,"genTokens":128,)"
      R"("promptEvalTokPerS":2000.0,"genTokPerS":80.5,"warm":true,"durationMs":1234,)"
      R"("runAt":"2025-01-02T03:04:05.250Z"})");
}

class BenchmarkAgainstStandin : public ::testing::Test {
 protected:
  // The manager leaves its server running when it goes (as the program does): stop it here.
  ~BenchmarkAgainstStandin() override { rt.stop_llama_server(); }

  // Starts a stand-in with the given extra variables and waits until it listens.
  std::uint16_t serve(const std::vector<std::pair<std::string, std::string>>& vars) {
    // The variables must be in place before the start, since the child process takes its
    // environment when it is spawned.
    for (const auto& [k, v] : vars) standin.env.set(k, v);
    LaunchSettings s;
    s.model_path = "/nowhere/m.gguf";
    s.port = pick_free_port();
    // A server still running from an earlier call is stopped by this start, so a test may call
    // serve() repeatedly.
    rt.start_llama_server(s);
    // The start returns before the server accepts connections; the number of log lines is the sign
    // that it has got as far as listening.
    testing::eventually([&] { return rt.log()->size() >= 11; });
    return s.port;
  }

  // The running server's key, which the stand-in asks of every request.
  std::string key() const { return rt.runtime_status_snapshot().api_key; }

  testing::StandinServer standin;
  RuntimeManager rt;
  const BenchmarkSubject subject{"org/m", "Q4", 2048};
};

TEST_F(BenchmarkAgainstStandin, WarmUpThenMeasuredRequest) {
  const auto requests = standin.dir.path() / "requests.jsonl";
  const auto port = serve({{"STANDIN_REQUEST_LOG", requests.string()}});
  const auto run = measure_benchmark(port, key(), subject);
  EXPECT_EQ(run.prompt_tokens, 14u);
  EXPECT_EQ(run.gen_tokens, 128u);
  EXPECT_EQ(run.prompt_eval_tok_per_s, 2000.0f);
  EXPECT_EQ(run.gen_tok_per_s, 80.0f);
  EXPECT_EQ(run.quant_label, "Q4");

  std::vector<json> lines;
  std::istringstream in(testing::read_file(requests));
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  // Exactly two requests, the short warm-up and then the measured one. This is an ASSERT because
  // the lines are indexed below.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["path"], "/completion");
  EXPECT_EQ(lines[0]["raw"], benchmark_completion_body(true));
  EXPECT_EQ(lines[1]["raw"], benchmark_completion_body(false));
}

TEST_F(BenchmarkAgainstStandin, UnusableAnswersFail) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> vars;
  } cases[] = {
      {{{"STANDIN_COMPLETION_STATUS", "500"}}},  // an error object is no measurement
      {{{"STANDIN_COMPLETION_STATUS", "200"}, {"STANDIN_COMPLETION_BODY", "not json"}}},
      {{{"STANDIN_MODE", "hang"}}},
  };
  for (const auto& c : cases) {
    const auto port = serve(c.vars);
    try {
      // The short limits keep the hanging server from holding up the test; the other two cases
      // fail by their answer.
      measure_benchmark(port, key(), subject, BenchmarkLimits{300ms, 300ms});
      ADD_FAILURE() << "no failure for " << c.vars.back().first;
    } catch (const Error& e) {
      // A bad status, an unreadable body and a time-out all give the same fixed text.
      EXPECT_STREQ(e.what(), kBenchmarkFailed);
    }
    // Without this the next case's server would inherit these variables too, and a 500 or a bad
    // body could hide what that case is about.
    for (const auto& [k, v] : c.vars) standin.env.unset(k);
  }
  // Nothing listening at all.
  EXPECT_THROW(measure_benchmark(pick_free_port(), key(), subject, BenchmarkLimits{300ms, 300ms}), Error);
}

// With every descriptor taken, the request cannot be made: the failure says why. Afterwards the same
// server is measured.
TEST_F(BenchmarkAgainstStandin, ARequestRefusedADescriptorSaysSo) {
  // Started while descriptors are still free, so that the request is what fails and not the start
  // of the server.
  const auto port = serve({});
  // Kept outside the block so that the text is compared after the descriptors have been given
  // back.
  std::string failure;
  {
    testing::DescriptorsUsedUp used_up;
    ASSERT_TRUE(used_up.in_force());
    try {
      measure_benchmark(port, key(), subject, BenchmarkLimits{300ms, 300ms});
    } catch (const Error& e) {
      failure = e.what();
    }
  }
  EXPECT_EQ(failure, "benchmark request to llama-server failed: Too many open files");
  EXPECT_EQ(measure_benchmark(port, key(), subject).gen_tokens, 128u);
}

// The answer's text may hold lone surrogate escapes, which nlohmann refuses: the answer is still read,
// and its figures measured.
TEST_F(BenchmarkAgainstStandin, LoneSurrogatesInTheAnswerStillMeasure) {
  const std::string timings =
      R"("timings":{"prompt_n":14,"prompt_ms":7.0,"predicted_n":128,"predicted_ms":1600.0})";
  const auto port = serve({{"STANDIN_COMPLETION_BODY", R"({"content":"A\ud800C\udfff",)" + timings + "}"}});
  const auto run = measure_benchmark(port, key(), subject);
  EXPECT_EQ(run.prompt_tokens, 14u);
  EXPECT_EQ(run.gen_tok_per_s, 80.0f);
}

// A field absent from the timings counts as zero and is no failure: the 3 prompt tokens are kept,
// but with no times there is no speed.
TEST_F(BenchmarkAgainstStandin, AnswerWithoutTimingsGivesZeros) {
  const auto port = serve({{"STANDIN_TIMINGS", R"({"prompt_n":3})"}});
  const auto run = measure_benchmark(port, key(), subject);
  EXPECT_EQ(run.prompt_tokens, 3u);
  EXPECT_EQ(run.gen_tokens, 0u);
  EXPECT_EQ(run.prompt_eval_tok_per_s, 0.0f);
  EXPECT_EQ(run.gen_tok_per_s, 0.0f);
}

}  // namespace
}  // namespace varno
