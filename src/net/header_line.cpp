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

HeaderLine HeadReader::read(std::string_view line) {
  const HeaderLine out = split_header_line(line);
  if (out.kind == HeaderLine::Kind::status) {
    status_ = out.status;
    complete_ = false;
    fields_.clear();
  } else if (out.kind == HeaderLine::Kind::end) {
    complete_ = true;
  } else if (out.kind == HeaderLine::Kind::field) {
    fields_.emplace_back(std::string(out.name), std::string(trim(trim_end(out.value, "\r\n"), kSpaceTab)));
  }
  return out;
}

std::optional<std::string_view> HeadReader::field(std::string_view name) const {
  for (auto it = fields_.rbegin(); it != fields_.rend(); ++it) {
    if (equals_ignore_case(it->first, name)) return std::string_view(it->second);
  }
  return std::nullopt;
}

}  // namespace varno::net
