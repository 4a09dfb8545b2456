// Test support: waiting for what another thread or process does, by asking until it holds or a deadline
// passes. Header only, so that the benchmarks built without the tests use it too.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace varno::testing {

// Asks `done` every `step` until it holds or `limit` has passed, then once more: its last answer.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::chrono::microseconds step = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

}  // namespace varno::testing
