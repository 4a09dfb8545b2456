// The lines libcurl hands a header callback, one at a time and with their line end: a status line opens
// each answer's header block (one per redirect and per interim 1xx answer), an empty line closes it, and
// the lines between are fields, or continuations of the field before them (a line folded onto the next
// one starts with a space or tab). Pure; any thread.
#pragma once

#include <string_view>

namespace varno::net {

struct HeaderLine {
  enum class Kind {
    status,        // "HTTP/..."
    end,           // the empty line after a block
    field,         // "Name: value"
    continuation,  // a folded line's rest: starts with a space or tab
    other,         // anything else (no colon)
  };
  Kind kind = Kind::other;
  // status: the number after the first space (0 when there is none to read).
  long status = 0;
  // field: the text before the first colon, as sent (not trimmed), and all of the text after it, line end
  // included; callers trim what they need.
  std::string_view name;
  std::string_view value;

  // A field of this name, compared ignoring ASCII case.
  bool is_field(std::string_view field_name) const;
};

HeaderLine split_header_line(std::string_view line);

}  // namespace varno::net
