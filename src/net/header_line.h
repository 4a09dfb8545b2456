// The lines libcurl hands a header callback, one at a time and with their line end: a status line opens
// each answer's header block (one per redirect and per interim 1xx answer), an empty line closes it, and
// the lines between are fields, or continuations of the field before them (a line folded onto the next
// one starts with a space or tab). `split_header_line` is pure; any thread. A `HeadReader` belongs to one
// transfer's header callback.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The head of the answer being received, read from the callback's lines in order. Each status line starts
// a new block, dropping the one before (a redirect's or an interim 1xx answer's head); the empty line
// completes it. Fields that come after it (trailers) still count. Continuations and other lines are
// passed over.
class HeadReader {
 public:
  // One line, with its line end, as libcurl hands it; returns the line split.
  HeaderLine read(std::string_view line);

  // The block's status line number (0 before any, or when it has none to read).
  long status() const { return status_; }
  // The block's empty line has come.
  bool complete() const { return complete_; }
  // The last value of the field `name` (compared ignoring ASCII case) in the block: the text after the
  // colon without the line end and without the spaces and tabs around it (HTTP's optional white space),
  // otherwise as sent. None when the block has no such field. The view holds until the next `read`.
  std::optional<std::string_view> field(std::string_view name) const;

 private:
  long status_ = 0;
  bool complete_ = false;
  std::vector<std::pair<std::string, std::string>> fields_;  // name as sent, value
};

}  // namespace varno::net
