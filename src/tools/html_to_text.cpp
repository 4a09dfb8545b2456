#include "tools/html_to_text.h"

#include "tools/text_util.h"

namespace varno {
namespace {

void remove_blocks(std::string& text, std::string_view open, std::string_view close) {
  for (;;) {
    size_t a = text.find(open);
    size_t b = text.find(close);
    if (a == std::string::npos || b == std::string::npos || a >= b) return;
    std::string next;
    next.reserve(text.size());
    next.append(text, 0, a);
    next.push_back(' ');
    next.append(text, b + close.size());
    text = std::move(next);
  }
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
    if (is_unicode_space(c)) {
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
