// The header probe: the architecture numbers of one GGUF file on the model hub, read from the file's
// first bytes (8, then 32, then 96 million) through a temporary file, without downloading the whole
// file. Runs inside the caller's task; prints nothing.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <string>

#include "gguf/gguf.h"
#include "orvane/hub_io.h"

namespace orvane {

// The `arch` object (ten members, null where the header lacks a number). Throws varno::Error: the
// client's text, "HF header fetch <status> for <repo>/<file>", the operating system's text for the
// temporary file, or "could not parse GGUF header for <repo>/<file> within 96 MB".
boost::asio::awaitable<nlohmann::json> probe_gguf_header(const HubHttp& client, const std::string& repo,
                                                         const std::string& file);

// The `arch` object of a parsed header.
nlohmann::json arch_object(const varno::GgufFile& gguf);

// "varno-hdr-" and `file` with every "/" and "\" made "_".
std::string probe_temp_name(const std::string& file);

}  // namespace orvane
