/*
 * Checks and makes Ed25519 signatures through OpenSSL's EVP interface. Verification builds a key
 * from the raw public bytes and reports its outcome as a SignatureCheck value, while the two seed
 * functions both start in private_key and throw Error on failure. Keys and contexts sit in
 * unique_ptrs whose deleters free them on every return or throw. No state of this code's own is
 * kept between calls.
 */
#include "catalog/signature.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "base/error.h"

namespace varno {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// The seed must be exactly 32 bytes: OpenSSL gives null for any other length, which becomes the
// Error here.
std::unique_ptr<EVP_PKEY, PkeyFree> private_key(std::string_view seed) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes(seed), seed.size()));
  if (!key) throw Error("the seed does not make an Ed25519 key");
  return key;
}

}  // namespace

SignatureCheck verify_ed25519(std::string_view message, std::string_view signature,
                              std::string_view public_key) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(public_key), public_key.size()));
  // The key is judged before the signature, so a 31-byte key with an empty signature gives
  // bad_key, not invalid. verified_builtin ends the process on the first and throws on the second.
  if (!key) {
    ERR_clear_error();
    return SignatureCheck::bad_key;
  }
  if (signature.size() != 64) return SignatureCheck::invalid;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx) return SignatureCheck::invalid;
  // Ed25519 hashes internally: no digest, one-shot verification over the whole message.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return SignatureCheck::invalid;
  // The result can be negative as well as 0 on failure, so only exactly 1 counts as valid.
  const int ok =
      EVP_DigestVerify(ctx.get(), bytes(signature), signature.size(), bytes(message), message.size());
  if (ok != 1) ERR_clear_error();  // leave no stale reason on this thread's queue
  return ok == 1 ? SignatureCheck::valid : SignatureCheck::invalid;
}

std::string ed25519_public_key(std::string_view seed) {
  const auto key = private_key(seed);
  std::string out(32, '\0');
  // Goes in as the buffer's capacity and comes back as the number of bytes written, hence the
  // check against 32 afterwards.
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(out.data()), &len) != 1 ||
      len != 32) {
    throw Error("could not derive the verifying key");
  }
  return out;
}

std::string ed25519_sign(std::string_view seed, std::string_view message) {
  const auto key = private_key(seed);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  // One-shot signing with no digest, as Ed25519 requires.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, bytes(message),
                     message.size()) != 1 ||
      len != 64) {
    throw Error("Ed25519 signing failed");
  }
  return sig;
}

}  // namespace varno
