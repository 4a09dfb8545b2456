/*
 * Makes repeatable test contents with a linear congruential generator, and hashes contents in one
 * call.
 */
#include "support/bytes.h"

#include "base/sha256.h"

namespace varno::testing {

std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    // The lowest bits of such a generator repeat quickly, so bits 16 to 23 are used.
    c = static_cast<char>(x >> 16);
  }
  return s;
}

std::string digest_of(const std::string& content) {
  Sha256 d;
  d.update(content.data(), content.size());
  return d.finish();
}

}  // namespace varno::testing
