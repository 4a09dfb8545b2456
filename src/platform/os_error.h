// The system's text for an error number, alone or in the form the tools and the console tool show:
// "Not a directory (os error 20)". Pure functions; safe from any thread.
#pragma once

#include <string>
#include <system_error>

namespace varno::platform {

// The system's message for `err` (an errno value), as strerror gives it.
std::string system_text(int err);

// The message and the number: "<message> (os error <code>)".
std::string os_error_text(const std::error_code& ec);
// The same for an errno value.
std::string os_error_text(int err);

}  // namespace varno::platform
