// Choosing a port for the inference server. Safe from any thread.
#pragma once

#include <cstdint>

namespace varno {

inline constexpr std::uint16_t kFallbackServerPort = 8080;

// A port that is free on 127.0.0.1 at this moment (the system's choice for port 0), or 8080 when no
// socket can be had. Nothing holds the port afterwards.
std::uint16_t pick_free_port();

}  // namespace varno
