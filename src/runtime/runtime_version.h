// The inference server's version as the program knows it, and how versions are compared: by their
// decimal digits alone. Pure functions apart from the environment and file-system reads; safe from any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/server_command.h"

namespace varno {

// VARNO_RUNTIME_VERSION when it is set and valid UTF-8.
std::optional<std::string> runtime_version_override();

// The release of the inference server this build put beside the program (cmake/LlamaServer.cmake pins
// it); nothing when the build made none.
std::optional<std::string> bundled_runtime_release();

// The version of the server the program launches from `where`: VARNO_RUNTIME_VERSION whenever it is set
// (nothing when it is not valid UTF-8); else the bundled release when the server found is the one beside
// the program; else nothing (a server from the source tree, VARNO_LLAMA_SERVER or the search path is of
// no known release).
std::optional<std::string> runtime_version(const ServerLocation& where);
// The same for the running program (current_server_location()).
std::optional<std::string> runtime_version();

// The ASCII digits of `text`, in order, read as one decimal number: "b4567" 4567, "1.2.10" 1210,
// "v0.0.5" 5. Nothing when there is no digit or the number exceeds 64 bits.
std::optional<std::uint64_t> parse_version_digits(std::string_view text);

}  // namespace varno
