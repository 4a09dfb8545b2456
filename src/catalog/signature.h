// Ed25519 (RFC 8032) detached signatures over exact bytes: verification for the program, signing from a
// 32-byte seed for the catalog generator and the tests. Pure functions: safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace varno {

enum class SignatureCheck { valid, invalid, bad_key };

// Checks `signature` (64 raw bytes) over `message` with the raw 32-byte public key `public_key`.
// `bad_key` when the key does not decode as an Ed25519 public key; `invalid` for every other failure,
// a signature of the wrong length included.
SignatureCheck verify_ed25519(std::string_view message, std::string_view signature,
                              std::string_view public_key);

// The raw 32-byte verifying key of `seed` (32 bytes), and the 64-byte signature of `message` under it.
// Throw varno::Error when the seed makes no key or OpenSSL fails.
std::string ed25519_public_key(std::string_view seed);
std::string ed25519_sign(std::string_view seed, std::string_view message);

}  // namespace varno
