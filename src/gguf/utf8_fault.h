// Finds the first UTF-8 fault in a text and describes it the way the reader's errors do.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace varno::gguf_detail {

// Where a text stops being well-formed UTF-8 (no overlong forms, surrogates or code points above
// U+10FFFF): the byte index of the faulty sequence and its length (1 to 3), or length 0 when the text
// ends inside the sequence.
struct Utf8Fault {
  size_t index;
  size_t length;
};

// Nothing (false) for well-formed text; else the first fault in `fault`.
bool find_utf8_fault_slow(const unsigned char* p, size_t n, size_t from, Utf8Fault& fault);

inline bool find_utf8_fault(const unsigned char* p, size_t n, Utf8Fault& fault) {
  size_t i = 0;
  // Runs of ASCII, eight bytes at a time, stay here.
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (word & 0x8080808080808080ull) return find_utf8_fault_slow(p, n, i, fault);
  }
  for (; i < n; ++i) {
    if (p[i] & 0x80) return find_utf8_fault_slow(p, n, i, fault);
  }
  return false;
}

// "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence from index I".
std::string describe(const Utf8Fault& fault);

}  // namespace varno::gguf_detail
