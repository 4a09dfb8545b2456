/*
 * Walks a text sequence by sequence to find where it first stops being well-formed UTF-8, and puts
 * such a fault into words. The header's ASCII scan hands over here at the first block with a
 * non-ASCII byte. The starting index must therefore be the start of a sequence, never its middle.
 */
#include "gguf/utf8_fault.h"

namespace varno::gguf_detail {

bool find_utf8_fault_slow(const unsigned char* p, size_t n, size_t i, Utf8Fault& fault) {
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t width;
    unsigned char lo = 0x80, hi = 0xBF;  // the allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      width = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      width = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      width = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // Continuation bytes, C0, C1 and F5 upwards cannot start a sequence.
      fault = {i, 1};
      return true;
    }
    for (size_t k = 1; k < width; ++k) {
      if (i + k >= n) {
        fault = {i, 0};
        return true;
      }
      unsigned char cc = p[i + k];
      bool ok = k == 1 ? (cc >= lo && cc <= hi) : (cc & 0xC0) == 0x80;
      if (!ok) {
        // The k bytes before the bad one were acceptable: E2 82 41 gives length 2.
        fault = {i, k};
        return true;
      }
    }
    i += width;
  }
  return false;
}

std::string describe(const Utf8Fault& fault) {
  if (fault.length == 0) return "incomplete utf-8 byte sequence from index " + std::to_string(fault.index);
  return "invalid utf-8 sequence of " + std::to_string(fault.length) + " bytes from index " +
         std::to_string(fault.index);
}

}  // namespace varno::gguf_detail
