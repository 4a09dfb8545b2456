// Plain text from a piece of HTML for the model: scripts and styles dropped, tags removed, six entities
// decoded, white space collapsed to single spaces. Plain substitutions, no parser. Pure, any thread.
#pragma once

#include <string>
#include <string_view>

namespace varno {

std::string html_to_text(std::string_view html);

}  // namespace varno
