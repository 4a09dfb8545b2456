// The system's text for an error number, alone or in the form the tools and the console tool show:
// "Not a directory (os error 20)", and whether an error number is the want of descriptors. Pure
// functions; safe from any thread.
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

// Whether `err` is the system's refusal of a new descriptor: the process's table is full (EMFILE) or the
// system's (ENFILE). A failure for this reason names it ("Too many open files"), never what the missing
// descriptor was for.
bool is_descriptor_shortage(int err);

}  // namespace varno::platform
