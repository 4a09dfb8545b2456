/*
 * Decides whether a Content-Type value announces JSON. The part before the first semicolon is
 * split at its slash, and both halves must be nonempty runs of token characters before they are
 * compared. Parameters are not parsed, just held to the same visible-character test as the rest.
 */
#include "http/body_rules.h"

#include "base/text.h"
#include "http/message.h"

namespace varno::http {
namespace {

bool is_token_char(char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool is_json_content_type(std::optional<std::string_view> value) {
  if (!value) return false;
  for (char c : *value) {
    auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 32 || u > 126)) return false;
  }
  std::string_view v = trim(*value, kSpaceTab);
  std::string_view essence = trim(v.substr(0, v.find(';')), kSpaceTab);
  size_t slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash);
  // A second slash stays in the subtype and fails the token test, so "application/json/x" is
  // refused.
  std::string_view subtype = essence.substr(slash + 1);
  if (type.empty() || subtype.empty()) return false;
  for (char c : type)
    if (!is_token_char(c)) return false;
  for (char c : subtype)
    if (!is_token_char(c)) return false;
  if (!equals_ignore_case(type, "application")) return false;
  if (equals_ignore_case(subtype, "json")) return true;
  // The size test keeps out a bare "+json", which has 5 characters; "ld+json" has 7 and passes.
  return subtype.size() > 5 && equals_ignore_case(subtype.substr(subtype.size() - 5), "+json");
}

}  // namespace varno::http
