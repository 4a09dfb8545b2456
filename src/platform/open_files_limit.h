// The process's limit of open files: raised at start from its soft value to the hard one, as servers do,
// so that many idle connections do not use up the descriptors the program needs.
#pragma once

#include <cstdint>

namespace varno::platform {

struct OpenFilesLimit {
  std::uint64_t in_force = 0;  // the soft limit now (the one the process started with when not raised)
  int error = 0;               // errno of a failed raise, 0 otherwise
};

// Sets the soft limit of open files to the hard limit, and says what holds now.
OpenFilesLimit raise_open_files_limit();

}  // namespace varno::platform
