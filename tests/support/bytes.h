// Test support: file contents made up for a test, and their digests.
#pragma once

#include <cstddef>
#include <string>

namespace varno::testing {

// `n` bytes that look random and are the same for every run with the same `seed`.
std::string pattern(std::size_t n, unsigned seed);

// The SHA-256 of `content`, as 64 lower-case hex digits.
std::string digest_of(const std::string& content);

}  // namespace varno::testing
