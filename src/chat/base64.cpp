/*
 * Decodes standard-alphabet Base64 strictly: padding is required, and a fault ends the call with
 * an error text instead of bytes. Groups before the last become three bytes each through a table
 * built at compile time. The last group is handled alone, since only there may padding and unused
 * bits occur.
 */
#include "chat/base64.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace varno {
namespace {

// Cannot clash with a real symbol value, as those run from 0 to 63.
constexpr std::uint8_t kInvalid = 0xff;

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}

constexpr auto kTable = make_table();

std::string invalid_symbol(unsigned char c, std::size_t pos) {
  return fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned>(c), pos);
}

// Starts from empty bytes, so whatever was decoded before the fault is dropped.
Base64Decoded failure(std::string text) {
  return Base64Decoded{{}, std::move(text)};
}

}  // namespace

Base64Decoded decode_base64(std::string_view text) {
  const std::size_t n = text.size();
  if (n == 0) return {};
  // The last group: the final four symbols of a whole-group text, else the incomplete remainder.
  const std::size_t tail_start = n % 4 == 0 ? n - 4 : n - n % 4;

  Base64Decoded out;
  out.bytes.reserve(n / 4 * 3 + 3);
  for (std::size_t i = 0; i < tail_start; i += 4) {
    std::uint32_t quad = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const auto c = static_cast<unsigned char>(text[i + j]);
      const std::uint8_t v = kTable[c];
      if (v == kInvalid) return failure(invalid_symbol(c, i + j));
      // Four 6-bit values fill 24 bits: "TWFu" is 19, 22, 5, 46 and gives "Man".
      quad = quad << 6 | v;
    }
    out.bytes.push_back(static_cast<char>(quad >> 16));
    out.bytes.push_back(static_cast<char>(quad >> 8 & 0xff));
    out.bytes.push_back(static_cast<char>(quad & 0xff));
  }

  // The last group: data symbols, then at most the padding its data needs.
  std::uint32_t bits = 0;
  std::size_t data = 0;
  std::size_t pads = 0;
  std::size_t first_pad = 0;
  for (std::size_t pos = tail_start; pos < n; ++pos) {
    const auto c = static_cast<unsigned char>(text[pos]);
    // '=' is not in the table, so in an earlier group it fails as an invalid symbol.
    if (c == '=') {
      if (pos - tail_start < 2) return failure(invalid_symbol(c, pos));
      if (pads == 0) first_pad = pos;
      ++pads;
      continue;
    }
    const std::uint8_t v = kTable[c];
    if (v == kInvalid) return failure(invalid_symbol(c, pos));
    if (pads > 0) return failure(invalid_symbol('=', first_pad));  // data after padding
    bits = bits << 6 | v;
    ++data;
  }
  // One symbol holds 6 bits, less than a byte; a text of 5 valid symbols ends here.
  if (data == 1) return failure(fmt::format("Invalid input length: {}", n));
  // Unpadded text such as "TQ" stops here, with 2 data symbols and no pads.
  if (data + pads != 4) return failure("Invalid padding");

  // 4 symbols give 3 bytes, 3 give 2 (2 spare bits), 2 give 1 (4 spare bits).
  const std::size_t spare = data == 4 ? 0 : data == 3 ? 2 : 4;
  // Spare bits must be zero, so each byte string has one accepted spelling: "TQ==" gives "M",
  // while "TR==" leaves a low bit set and is refused at offset 1.
  if ((bits & ((1u << spare) - 1)) != 0) {
    const std::size_t last = tail_start + data - 1;
    return failure(fmt::format("Invalid last symbol {}, offset {}.",
                               static_cast<unsigned>(static_cast<unsigned char>(text[last])), last));
  }
  bits >>= spare;
  const std::size_t bytes = data - 1;
  // Emits the high byte first; testing before the decrement keeps the unsigned k from wrapping
  // inside the loop.
  for (std::size_t k = bytes; k-- > 0;) out.bytes.push_back(static_cast<char>(bits >> (8 * k) & 0xff));
  return out;
}

}  // namespace varno
