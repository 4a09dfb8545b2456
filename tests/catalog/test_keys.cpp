/*
 * Fills a seed from OpenSSL, derives the public key from that same seed and signs with it; a
 * failed draw throws from the constructor.
 */
#include "test_keys.h"

#include <openssl/rand.h>

#include <stdexcept>

#include "catalog/signature.h"

namespace varno::testing {

TestSigningKey::TestSigningKey() : seed_(32, '\0') {
  if (RAND_bytes(reinterpret_cast<unsigned char*>(seed_.data()), 32) != 1)
    throw std::runtime_error("RAND_bytes");
  public_key_ = ed25519_public_key(seed_);
}

std::string TestSigningKey::sign(std::string_view message) const {
  return ed25519_sign(seed_, message);
}

}  // namespace varno::testing
