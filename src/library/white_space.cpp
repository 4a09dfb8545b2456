#include "library/white_space.h"

#include <array>

namespace varno {
namespace {

// The UTF-8 forms of every White_Space character.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

bool strip_front(std::string_view& text) {
  for (std::string_view ws : kWhiteSpace) {
    if (text.starts_with(ws)) {
      text.remove_prefix(ws.size());
      return true;
    }
  }
  return false;
}

bool strip_back(std::string_view& text) {
  for (std::string_view ws : kWhiteSpace) {
    if (text.ends_with(ws)) {
      text.remove_suffix(ws.size());
      return true;
    }
  }
  return false;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  while (strip_front(text)) {
  }
  while (strip_back(text)) {
  }
  return text;
}

}  // namespace varno
