#include "test_keys.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace varno::testing {
namespace {

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

Pkey key_from_seed(const std::string& seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                        reinterpret_cast<const unsigned char*>(seed.data()), seed.size()),
           &EVP_PKEY_free);
  if (!key) throw std::runtime_error("Ed25519 key from seed");
  return key;
}

}  // namespace

TestSigningKey::TestSigningKey() : seed_(32, '\0'), public_key_(32, '\0') {
  if (RAND_bytes(reinterpret_cast<unsigned char*>(seed_.data()), 32) != 1)
    throw std::runtime_error("RAND_bytes");
  Pkey key = key_from_seed(seed_);
  std::size_t len = public_key_.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(public_key_.data()), &len) !=
          1 ||
      len != 32) {
    throw std::runtime_error("Ed25519 public key");
  }
}

std::string TestSigningKey::sign(std::string_view message) const {
  Pkey key = key_from_seed(seed_);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != 64) {
    throw std::runtime_error("Ed25519 sign");
  }
  return sig;
}

}  // namespace varno::testing
