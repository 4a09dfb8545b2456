// The runtime's state as the interface polls it: what kind of state the inference server is in, which
// model it serves, on which port and with which settings. A plain value, copied out of the
// `RuntimeManager` under its status lock; a copy is used by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.h"

namespace varno {

enum class RuntimeKind : std::uint8_t { stopped = 0, starting = 1, running = 2, error = 3 };

// "stopped", "starting", "running" or "error".
std::string_view runtime_kind_text(RuntimeKind kind);

struct RuntimeStatus {
  RuntimeKind kind = RuntimeKind::stopped;
  std::optional<std::string> model_id;
  std::optional<std::string> quant_label;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint16_t> port;
  std::uint32_t context_length = 0;
  std::int32_t n_gpu_layers = 0;
  std::optional<Timestamp> started_at;
  std::optional<std::string> message;
  bool supports_tools = false;
  // The key the server was started with (fresh for each start; empty when none runs). Every request to
  // the server carries it. Not part of the status's JSON form; never logged, stored or shown.
  std::string api_key;

  bool operator==(const RuntimeStatus&) const = default;
};

// What the program starts with: stopped, context length 2048.
RuntimeStatus initial_runtime_status();
// What a stop leaves: stopped, context length 0, everything else empty.
RuntimeStatus stopped_runtime_status();

}  // namespace varno
