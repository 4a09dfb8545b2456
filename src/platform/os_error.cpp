/*
 * Turns errno values and error codes into message text, and tells a descriptor shortage from other
 * errors.
 */
#include "platform/os_error.h"

#include <cerrno>
#include <cstring>

namespace varno::platform {

std::string system_text(int err) {
  return std::strerror(err);
}

std::string os_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::string os_error_text(int err) {
  // ENOENT, for one, gives "No such file or directory (os error 2)".
  return os_error_text(std::error_code(err, std::generic_category()));
}

bool is_descriptor_shortage(int err) {
  return err == EMFILE || err == ENFILE;
}

}  // namespace varno::platform
