// The generator's three commands. Each runs once per process inside the runtime's task, one request
// after another, and throws varno::Error (or passes on the error of what it calls) when it fails.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

// Discovers models on the hub, writes catalog.json and signs it. `operands`: [limit] [authors].
boost::asio::awaitable<void> run_auto(std::vector<std::string> operands);

// Builds catalog.json from the manifest at `manifest_path` and signs it.
boost::asio::awaitable<void> generate_catalog(std::string manifest_path);

// Prints the catalog entry of one hub file on the standard output stream.
boost::asio::awaitable<void> run_one(std::string repo, std::string id, std::string family, std::string params,
                                     std::string license, std::string file);

// An optional "+" and one or more decimal digits, the whole text, at most 2^64-1; else none.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);

// The author operand split at every ","; pieces are kept as they are, empty ones too.
std::vector<std::string> split_author_list(std::string_view operand);

// ["a", "b"], each name quoted with \" \\ and control characters escaped.
std::string quote_author_list(const std::vector<std::string>& authors);

// The revision of the next auto run: VARNO_CATALOG_REVISION when it is a number, else the previous
// document's revision + 1, else 1. `previous` is the former catalog.json, when it could be read.
std::uint64_t next_revision(const char* variable, const std::optional<std::string>& previous);

}  // namespace orvane
