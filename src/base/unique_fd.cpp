/*
 * Closes the descriptor an object holds; the destructor and move assignment both work through
 * reset().
 */
#include "base/unique_fd.h"

#include <unistd.h>

namespace varno {

UniqueFd::~UniqueFd() {
  reset();
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

}  // namespace varno
