// Every sendmsg(2) of the test program passes through here on its way to the C library's: the server's
// whole answers go out through it. It counts the sends that name a descriptor which is not open, and can
// hand the system fewer bytes than asked (as a socket with little room takes), so that every send is
// partial. Safe to use from any thread.
#pragma once

#include <cstddef>

namespace varno::testing {

struct SendWatch {
  // Sends so far whose descriptor was not open when they were made.
  static int closed_sends();
  // Each send hands the system at most `bytes` (0: all it is asked to send).
  static void cap(std::size_t bytes);
};

}  // namespace varno::testing
