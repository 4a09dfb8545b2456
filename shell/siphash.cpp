/*
 * Computes a keyed 128-bit SipHash-1-3 through OpenSSL and cuts it into the three 32-bit numbers
 * from which PerfectHashTable::find picks a bucket and a slot. Table entries sit where these
 * numbers put them, so changing the rounds, key layout or split without rebuilding the tables
 * makes lookups miss.
 */
#include "shell/siphash.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace varno::shell {
namespace {

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// OpenSSL's SipHash, fetched once for the process (EVP_MAC objects are safe to share between threads).
EVP_MAC* siphash_mac() {
  // A failed fetch is remembered as null, so each later call throws as well.
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
  if (mac == nullptr) throw std::runtime_error("OpenSSL has no SipHash");
  return mac;
}

std::uint64_t load_le(const unsigned char* p) {
  std::uint64_t m = 0;
  for (int i = 0; i < 8; ++i) m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return m;
}

}  // namespace

SipHash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  std::array<unsigned char, 16> key{};
  for (int i = 0; i < 8; ++i) {
    // Both key halves go in low byte first, whatever the host's byte order: k0 fills bytes 0 to 7
    // and k1 bytes 8 to 15.
    key[i] = static_cast<unsigned char>(k0 >> (8 * i));
    key[8 + i] = static_cast<unsigned char>(k1 >> (8 * i));
  }
  // OpenSSL defaults to 2 and 4 rounds, so 1 and 3 must be given. `params` points at these locals,
  // which must outlive its use.
  unsigned int size = 16, c_rounds = 1, d_rounds = 3;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_SIZE, &size),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
      OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
      OSSL_PARAM_construct_end(),
  };
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(siphash_mac()));
  std::array<unsigned char, 16> out{};
  std::size_t len = 0;
  // The size is set before the key: the key starts the state, and the 128-bit form starts differently.
  if (!ctx || EVP_MAC_CTX_set_params(ctx.get(), params) != 1 ||
      EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
    throw std::runtime_error("SipHash failed");
  }
  return {load_le(out.data()), load_le(out.data() + 8)};
}

PhfHashes phf_hashes(std::uint64_t hash_key, std::string_view key) {
  const SipHash128 h = siphash13_128(0, hash_key, key);
  // With h.first = 0x1111111122222222 the first two numbers are 0x11111111 and 0x22222222; the
  // upper half of h.second is dropped.
  return {static_cast<std::uint32_t>(h.first >> 32), static_cast<std::uint32_t>(h.first),
          static_cast<std::uint32_t>(h.second)};
}

}  // namespace varno::shell
