#include "net/header_line.h"

#include <cstdlib>
#include <string>

#include "base/text.h"

namespace varno::net {

bool HeaderLine::is_field(std::string_view field_name) const {
  return kind == Kind::field && equals_ignore_case(name, field_name);
}

HeaderLine split_header_line(std::string_view line) {
  HeaderLine out;
  if (line.starts_with("HTTP/")) {
    out.kind = HeaderLine::Kind::status;
    const auto space = line.find(' ');
    if (space != std::string_view::npos)
      out.status = std::strtol(std::string(line.substr(space + 1, 3)).c_str(), nullptr, 10);
  } else if (line == "\r\n" || line == "\n") {
    out.kind = HeaderLine::Kind::end;
  } else if (line.starts_with(' ') || line.starts_with('\t')) {
    out.kind = HeaderLine::Kind::continuation;
    out.value = line;
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    out.kind = HeaderLine::Kind::field;
    out.name = line.substr(0, colon);
    out.value = line.substr(colon + 1);
  }
  return out;
}

}  // namespace varno::net
