// One row of `benchmark_runs` (without its id): the measured speed of one model at one context size.
// A plain value; its JSON form belongs to the runtime subsystem.
#pragma once

#include <cstdint>
#include <string>

#include "base/time.h"

namespace varno {

struct BenchmarkRun {
  std::string model_id;
  std::string quant_label;
  std::uint32_t context_length = 0;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t gen_tokens = 0;
  float prompt_eval_tok_per_s = 0;  // stored widened to 64 bits
  float gen_tok_per_s = 0;          // stored widened to 64 bits
  bool warm = false;
  std::uint64_t duration_ms = 0;
  Timestamp run_at{};

  bool operator==(const BenchmarkRun&) const = default;
};

}  // namespace varno
