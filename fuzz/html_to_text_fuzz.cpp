// Feeds arbitrary bytes to html_to_text and compares its script and style removal with the plain
// statement of the rule (search both texts from the start, replace the block, repeat) on inputs small
// enough for that quadratic form. Any input must give a text; a crash or a mismatch is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/html_to_text.h"

namespace {

void remove_blocks_plainly(std::string& text, std::string_view open, std::string_view close) {
  for (;;) {
    const std::size_t a = text.find(open);
    const std::size_t b = text.find(close);
    if (a == std::string::npos || b == std::string::npos || a >= b) return;
    text = text.substr(0, a) + " " + text.substr(b + close.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  const std::string text = varno::html_to_text(html);
  if (size > 16384) return 0;
  // The plain removal's text has no block left to remove, so html_to_text of it must give the same
  // result. That holds when only one of the two kinds of block is opened: with both, removing styles
  // can take away a "</script>" and let a further script block be removed on a second pass.
  if (html.find("<script") != std::string_view::npos && html.find("<style") != std::string_view::npos)
    return 0;
  std::string plain(html);
  remove_blocks_plainly(plain, "<script", "</script>");
  remove_blocks_plainly(plain, "<style", "</style>");
  if (varno::html_to_text(plain) != text) std::abort();
  return 0;
}
