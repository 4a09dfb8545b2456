// Throw-away Ed25519 keys for tests: a fresh key pair per object, signing any bytes.
#pragma once

#include <string>
#include <string_view>

namespace varno::testing {

class TestSigningKey {
 public:
  TestSigningKey();                                              // a random 32-byte seed
  std::string sign(std::string_view message) const;              // 64 raw bytes
  const std::string& public_key() const { return public_key_; }  // 32 raw bytes

 private:
  std::string seed_;
  std::string public_key_;
};

}  // namespace varno::testing
