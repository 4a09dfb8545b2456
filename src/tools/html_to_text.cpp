#include "tools/html_to_text.h"

#include "base/text.h"
#include "base/utf8.h"

namespace varno {
namespace {

// Replaces, again and again, everything from the first `open` to the first `close` by one space while the
// first `open` stands before the first `close`. Neither text holds a space, so no occurrence ever spans a
// replacement's space, and none stands in the part already done: each round's first occurrences are the
// first ones after the previous block. One pass, linear in the text (a copy per block would be quadratic).
void remove_blocks(std::string& text, std::string_view open, std::string_view close) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t a = text.find(open, pos);
    size_t b = text.find(close, pos);
    if (a == std::string::npos || b == std::string::npos || a >= b) break;
    out.append(text, pos, a - pos);
    out.push_back(' ');
    pos = b + close.size();
  }
  if (pos == 0) return;
  out.append(text, pos);
  text = std::move(out);
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  for (size_t at; (at = text.find(from, start)) != std::string::npos; start = at + from.size()) {
    out.append(text, start, at - start);
    out.append(to);
  }
  out.append(text, start);
  text = std::move(out);
}

}  // namespace

std::string html_to_text(std::string_view html) {
  std::string text(html);
  remove_blocks(text, "<script", "</script>");
  remove_blocks(text, "<style", "</style>");

  std::string stripped;
  stripped.reserve(text.size());
  bool in_tag = false;
  for (char c : text) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      stripped.push_back(c);
    }
  }

  replace_all(stripped, "&amp;", "&");
  replace_all(stripped, "&lt;", "<");
  replace_all(stripped, "&gt;", ">");
  replace_all(stripped, "&quot;", "\"");
  replace_all(stripped, "&#x27;", "'");
  replace_all(stripped, "&nbsp;", " ");

  std::u32string out;
  bool pending_space = false;
  for (char32_t c : decode_utf8_lossy(stripped)) {
    if (is_white_space(c)) {
      pending_space = !out.empty();
    } else {
      if (pending_space) out.push_back(U' ');
      pending_space = false;
      out.push_back(c);
    }
  }
  return encode_utf8(out);
}

}  // namespace varno
