// Test support: what another X client sees of the windows on a display (kept apart from the tests, as
// Xlib's macros clash with GoogleTest's).
#pragma once

#include <string>

namespace varno::testing {

class X11Probe {
 public:
  explicit X11Probe(const std::string& display);  // throws when the display cannot be opened
  ~X11Probe();
  X11Probe(const X11Probe&) = delete;
  X11Probe& operator=(const X11Probe&) = delete;

  // A mapped top-level window of process `pid` (by _NET_WM_PID) with this title, or 0.
  unsigned long find_window(const std::string& title, long pid);
  // The top-level window that holds the input focus (0 when none does).
  unsigned long focused_toplevel();
  // Maps a small window of the probe's own and gives it the focus; false when it did not get it.
  bool take_focus();
  unsigned long own_window() const { return own_; }

 private:
  void* display_;
  unsigned long own_ = 0;
};

}  // namespace varno::testing
