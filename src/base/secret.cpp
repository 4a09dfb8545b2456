#include "base/secret.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <vector>

#include "base/error.h"

namespace varno {

std::string new_secret_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (bytes > 0 && RAND_bytes(raw.data(), static_cast<int>(bytes)) != 1) {
    throw Error("the system's random source failed");
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * bytes);
  for (unsigned char b : raw) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0x0F];
  }
  OPENSSL_cleanse(raw.data(), raw.size());
  return text;
}

}  // namespace varno
