// The process's limit of open files: raised at start from its soft value to the hard one, as servers do,
// so that many idle connections do not use up the descriptors the program needs.
#pragma once

#include <cstdint>

namespace varno::platform {

struct OpenFilesLimit {
  std::uint64_t before = 0;    // the soft limit the process started with
  std::uint64_t in_force = 0;  // the soft limit now (`before` when it could not be raised)
  int error = 0;               // errno of a failed raise, 0 otherwise
};

// Sets the soft limit of open files to the hard limit, and says what it was and what holds now.
OpenFilesLimit raise_open_files_limit();

}  // namespace varno::platform
