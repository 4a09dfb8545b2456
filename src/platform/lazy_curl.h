// libcurl loaded when it is first needed rather than with the program: `lazy_curl.cpp` defines the libcurl
// functions the program calls and forwards each to the library, which it loads on the first call (by its
// name, "libcurl.so.4", as the dynamic loader would have). Linked into the program alone (tests and other
// programs link libcurl itself), so the program's file names no libcurl and a later copy that only hands
// over never loads it or the libraries it brings. Safe from any thread.
#pragma once

namespace varno::platform {

// Starts loading libcurl on a short-lived thread of its own, so that the first call finds it loaded (a
// call made before the load has finished waits for it). Returns at once.
void start_loading_curl();

}  // namespace varno::platform
