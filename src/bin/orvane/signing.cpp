/*
 * Signs the catalog as it lies on disk. The seed is obtained first, then the public key is derived
 * from it, the document is read and its signature is written beside it. A seed in the environment
 * wins over the key file, and a malformed one ends the run instead of falling back to that file.
 * The caller must have finished writing catalog.json before sign_catalog runs.
 */
#include "orvane/signing.h"

#include <openssl/crypto.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "base/error.h"
#include "base/text.h"
#include "base/utf8.h"
#include "catalog/signature.h"
#include "orvane/settings.h"

namespace orvane {
namespace {

// Wipes the seed bytes when they go out of scope.
struct Secret {
  std::string bytes;
  // A plain memset just before the end of the object's life may be optimized away; OPENSSL_cleanse
  // is not.
  ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A byte read as the character with that code, escaped as in a character literal.
std::string char_literal(unsigned char b) {
  switch (b) {
    case '\t':
      return "'\\t'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\0':
      return "'\\0'";
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    default:
      break;
  }
  char buf[16];
  if (b < 0x20 || (b >= 0x7F && b < 0xA0)) {
    std::snprintf(buf, sizeof buf, "'\\u{%x}'", b);
    return buf;
  }
  if (b < 0x80) return std::string("'") + static_cast<char>(b) + "'";
  // Bytes from 0xA0 up are written as two bytes of UTF-8: 0xE9 becomes 0xC3 0xA9.
  return std::string("'") + static_cast<char>(0xC0 | (b >> 6)) + static_cast<char>(0x80 | (b & 0x3F)) + "'";
}

Secret obtain_seed() {
  const char* value = std::getenv("VARNO_CATALOG_SEED");
  // A value that is not valid UTF-8 is treated like an unset one, and the key file is tried.
  if (value != nullptr && varno::is_valid_utf8(value)) return Secret{decode_seed(value)};
  const auto key_file = catalog_dir() / "signing.key";
  Secret seed;
  try {
    seed.bytes = read_whole_file(key_file);
  } catch (const std::exception&) {
    throw varno::Error("no signing key: set VARNO_CATALOG_SEED or run `velmark sign` once to create " +
                       key_file.string());
  }
  // The key file holds raw bytes, not hexadecimal, so even a line end after the key makes it 33
  // bytes and is refused.
  if (seed.bytes.size() != 32) throw varno::Error("key file must be 32 bytes");
  return seed;
}

}  // namespace

std::string decode_seed(std::string_view value) {
  const std::string_view text = varno::trim_white_space(value);
  // An even length keeps text[i + 1] in range in the loop below.
  if (text.size() % 2 != 0) throw varno::Error("Odd number of digits");
  std::string out;
  // Positions in the messages count from 0 in the trimmed text: "4g" fails at position 1.
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]);
    if (hi < 0) {
      throw varno::Error("Invalid character " + char_literal(static_cast<unsigned char>(text[i])) +
                         " at position " + std::to_string(i));
    }
    const int lo = hex_value(text[i + 1]);
    if (lo < 0) {
      throw varno::Error("Invalid character " + char_literal(static_cast<unsigned char>(text[i + 1])) +
                         " at position " + std::to_string(i + 1));
    }
    // The first digit is the high half: "4f" gives (4 << 4) | 15 = 0x4f.
    out += static_cast<char>((hi << 4) | lo);
  }
  if (out.size() != 32) {
    OPENSSL_cleanse(out.data(), out.size());
    throw varno::Error("seed must be 32 bytes");
  }
  return out;
}

void sign_catalog() {
  const Secret seed = obtain_seed();
  const std::string public_key = varno::ed25519_public_key(seed.bytes);
  const auto document_path = catalog_dir() / "catalog.json";
  const std::string document = read_whole_file(document_path);
  // The signature covers these exact bytes, so a later change to the file, even in white space,
  // makes it invalid.
  const std::string signature = varno::ed25519_sign(seed.bytes, document);
  write_whole_file(catalog_dir() / "catalog.json.sig", signature);
  std::cout << "signed " << document_path.string() << " (verifying key " << varno::hex_lower(public_key)
            << ")\n"
            << std::flush;
}

}  // namespace orvane
