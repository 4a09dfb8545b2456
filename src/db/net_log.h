// Recording outbound internet requests in the network log. Safe to call from any thread: it takes the
// database lock for its one insert.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace varno {

class Database;

// Writes one `net_log` row stamped with the current time. Never fails toward its caller: a failed
// insert is logged at warn level under "varno" and the caller goes on. With a null database (the
// catalog generator has none) it records nothing.
void insert_net_log(const std::shared_ptr<Database>& db_or_null, std::string_view method,
                    std::string_view url, std::string_view purpose, std::uint64_t bytes_out,
                    std::uint64_t bytes_in, std::optional<std::uint16_t> status,
                    std::optional<std::string> note);

}  // namespace varno
