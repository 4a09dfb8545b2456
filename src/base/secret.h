// Secrets for one use, drawn from OpenSSL's random source (seeded by the operating system), as
// lower-case hex text. Safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>

namespace varno {

// `bytes` random bytes as 2 x `bytes` hex digits. Throws varno::Error when the random source fails.
std::string new_secret_hex(std::size_t bytes);

}  // namespace varno
