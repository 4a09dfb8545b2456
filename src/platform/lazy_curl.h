// libcurl loaded when it is first needed rather than with the program: `lazy_curl.cpp` defines the libcurl
// functions the program calls and forwards each to the library, which it loads on the first call (by its
// name, "libcurl.so.4", as the dynamic loader would have). Only the program has it, through
// varno_startup (tests and other programs link libcurl itself), so the program's file names no libcurl
// and a later copy that only hands over never loads it or the libraries it brings. Safe from any thread.
// A libcurl function the program starts calling gets its forwarder here too; until it has one the
// linker takes it from libcurl itself, which then loads with the program again (the start-up test
// notices).
#pragma once

namespace varno::platform {

// Loads libcurl now, as the first call of one of its functions would. The program calls it while it still
// has one thread: the library's many mappings cost least then (no other thread's view of memory to
// update), and the API server's first call finds it loaded.
void load_curl();

}  // namespace varno::platform
