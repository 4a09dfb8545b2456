// Strict standard base64 (RFC 4648 section 4): the standard alphabet, canonical "=" padding required,
// no white space, and unused bits of the last symbol zero. Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace varno {

struct Base64Decoded {
  std::string bytes;                 // the decoded bytes when `error` is empty
  std::optional<std::string> error;  // the decoder's text, e.g. "Invalid symbol 10, offset 76."
};

// Decodes the whole text. Errors, in the order they are found scanning from the start:
// "Invalid symbol {byte}, offset {pos}." (a byte outside the alphabet, or "=" outside the final padding),
// "Invalid input length: {len}" (a last group of one symbol), "Invalid padding" (a last group not
// completed with "="), "Invalid last symbol {byte}, offset {pos}." (non-zero bits that hold no data).
Base64Decoded decode_base64(std::string_view text);

}  // namespace varno
