// SipHash-1-3 in its 128-bit form (OpenSSL's SipHash with one compression and three finalisation rounds): the
// hash behind the perfect-hash tables of the embedded interface files. Pure function, safe on any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace varno::shell {

struct SipHash128 {
  std::uint64_t first;   // the lower half
  std::uint64_t second;  // the upper half
};

// The key's bytes are hashed as they are; nothing is appended.
SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

// The three numbers a perfect-hash lookup takes from one hash.
struct PhfHashes {
  std::uint32_t g;
  std::uint32_t f1;
  std::uint32_t f2;
};
PhfHashes phf_hashes(std::uint64_t hash_key, std::string_view key);

// The slot of a key with the displacement pair (d1, d2) in a table of `entries` slots.
inline std::uint32_t phf_slot(const PhfHashes& h, std::uint32_t d1, std::uint32_t d2, std::uint32_t entries) {
  return static_cast<std::uint32_t>(d2 + h.f1 * d1 + h.f2) % entries;
}

}  // namespace varno::shell
