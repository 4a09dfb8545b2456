// Ed25519 (RFC 8032) verification of a detached signature over exact bytes. A pure function: safe
// from any thread.
#pragma once

#include <string_view>

namespace varno {

enum class SignatureCheck { valid, invalid, bad_key };

// Checks `signature` (64 raw bytes) over `message` with the raw 32-byte public key `public_key`.
// `bad_key` when the key does not decode as an Ed25519 public key; `invalid` for every other failure,
// a signature of the wrong length included.
SignatureCheck verify_ed25519(std::string_view message, std::string_view signature,
                              std::string_view public_key);

}  // namespace varno
