// Test support: a private X server (Xvfb) on a free display number, for the window tests. The server is
// a child process of the test and ends with this object.
#pragma once

#include <optional>
#include <string>

#include "platform/process.h"

namespace varno::testing {

class Xvfb {
 public:
  // Starts Xvfb with one 1920x1080 screen; throws when it does not come up.
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // ":N", for DISPLAY.
  const std::string& display() const { return display_; }

 private:
  std::optional<platform::Child> child_;
  std::string display_;
};

}  // namespace varno::testing
