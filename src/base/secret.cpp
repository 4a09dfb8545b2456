/*
 * Turns bytes from OpenSSL's generator into hex text; 16 bytes give 32 digits.
 */
#include "base/secret.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace varno {

std::string new_secret_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (bytes > 0 && RAND_bytes(raw.data(), static_cast<int>(bytes)) != 1) {
    throw Error("the system's random source failed");
  }
  std::string text = hex_lower(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  // Unlike a plain memset before the buffer is freed, this wipe is not optimised away.
  OPENSSL_cleanse(raw.data(), raw.size());
  return text;
}

}  // namespace varno
