#include "platform/os_error.h"

#include <cstring>

namespace varno::platform {

std::string system_text(int err) {
  return std::strerror(err);
}

std::string os_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::string os_error_text(int err) {
  return os_error_text(std::error_code(err, std::generic_category()));
}

}  // namespace varno::platform
