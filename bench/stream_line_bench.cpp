// The agent's reader of the model's stream on one long "data:" line cut into 256-byte chunks, as a slow
// or hostile server may send it. Bytes per second should not fall as the line grows: a reader that scans
// its buffer again for each chunk falls with the line's length.
#include <benchmark/benchmark.h>

#include <string>

#include "agent/completion_stream.h"

namespace {

void BM_LongLine(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0)) << 20;
  std::string line = R"(data: {"choices":[{"delta":{"content":"x"}}]})";
  line += std::string(bytes - line.size() - 1, ' ');
  line += '\n';
  constexpr std::size_t kChunk = 256;
  for (auto _ : state) {
    varno::CompletionStream stream;
    std::size_t tokens = 0;
    for (std::size_t at = 0; at < line.size(); at += kChunk) {
      tokens += stream.feed(std::string_view(line).substr(at, kChunk)).size();
    }
    if (tokens != 1) state.SkipWithError("the line was not read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_LongLine)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
