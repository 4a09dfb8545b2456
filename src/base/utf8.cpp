/*
 * Walks text sequence by sequence to check, repair, cut or convert it. One strict step gives, at a
 * position, either the length of a well-formed sequence or the number of ill-formed bytes to skip;
 * checking, replacing and decoding advance by that answer, so they agree on where a sequence ends.
 * Code points are computed from sequences this step has accepted. The cut to a number of
 * characters counts lead bytes instead and relies on valid input.
 */
#include "base/utf8.h"

namespace varno {
namespace {

// Length of the well-formed sequence at `i`, or 0 with `bad` set to the bytes of the maximal ill-formed
// subpart to replace by one U+FFFD.
size_t sequence_at(std::string_view s, size_t i, size_t& bad) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  size_t n;
  // The second byte's range is narrowed for four leads: E0 and F0 would otherwise admit overlong
  // forms, ED the surrogates, and F4 values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k < n; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    unsigned char cc = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    // The byte that breaks the sequence is not counted in `bad`, so it is examined afresh: E2 82
    // 41 gives 2, one U+FFFD, and then the letter A.
    if (cc < l || cc > h) {
      bad = k;
      return 0;
    }
  }
  return n;
}

// The code point of the well-formed sequence of `n` bytes at `i`.
char32_t code_point_at(std::string_view s, size_t i, size_t n) {
  // Indexed by sequence length, which is at least 1 here. For E2 82 AC (n = 3) the value grows
  // from 2 to 0x82 to 0x20AC.
  static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t c = static_cast<unsigned char>(s[i]) & kLeadBits[n];
  for (size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return c;
}

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  size_t i = 0, bad = 0;
  while (i < s.size()) {
    size_t n = sequence_at(s, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0, bad = 0;
  while (i < s.size()) {
    size_t n = sequence_at(s, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string first_chars(std::string_view s, size_t max_chars, bool& cut) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!is_continuation(s[i])) {
      // The cut falls on the next lead byte, not inside a sequence: with `max_chars` 2, a text of
      // exactly two characters runs to the end and is not cut.
      if (count == max_chars) {
        cut = true;
        return std::string(s.substr(0, i));
      }
      ++count;
    }
  }
  cut = false;
  return std::string(s);
}

CodePoint first_code_point(std::string_view s) {
  if (s.empty()) return {};
  size_t bad = 0;
  const size_t n = sequence_at(s, 0, bad);
  if (n == 0) return {};
  return {code_point_at(s, 0, n), n};
}

CodePoint last_code_point(std::string_view s) {
  if (s.empty()) return {};
  // A sequence is at most four bytes: its lead and up to three continuation bytes.
  size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 && is_continuation(s[start])) --start;
  size_t bad = 0;
  const size_t n = sequence_at(s, start, bad);
  // The sequence must reach exactly to the end: for 61 80 the search backs up to 61, whose length
  // 1 is not 2, so there is none.
  if (n != s.size() - start) return {};
  return {code_point_at(s, start, n), n};
}

std::u32string decode_utf8_lossy(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0, bad = 0;
  while (i < s.size()) {
    const size_t n = sequence_at(s, i, bad);
    if (n == 0) {
      out.push_back(U'\uFFFD');
      i += bad;
    } else {
      out.push_back(code_point_at(s, i, n));
      i += n;
    }
  }
  return out;
}

std::string encode_utf8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

}  // namespace varno
