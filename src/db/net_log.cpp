// The network log: the never-failing insert and the listing of the newest rows.
#include "db/net_log.h"

#include <SQLiteCpp/Statement.h>

#include "base/log.h"
#include "db/database.h"
#include "db/sql_values.h"

namespace varno {

void insert_net_log(const std::shared_ptr<Database>& db_or_null, std::string_view method,
                    std::string_view url, std::string_view purpose, std::uint64_t bytes_out,
                    std::uint64_t bytes_in, std::optional<std::uint16_t> status,
                    std::optional<std::string> note) {
  if (!db_or_null) return;
  // Taken before the database lock, so the row carries the time of the call even when the insert
  // has to wait for another writer.
  Timestamp ts = now_utc();
  try {
    db_or_null->locked([&](SQLite::Database& c) {
      SQLite::Statement st(
          c,
          "INSERT INTO net_log (ts, method, url, purpose, bytes_out, bytes_in, status, note) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
      bind_time(st, 1, ts);
      // The temporary strings end with their own line; that works because SQLiteCpp's bind copies
      // the text it is given.
      bind_text(st, 2, std::string(method));
      bind_text(st, 3, std::string(url));
      bind_text(st, 4, std::string(purpose));
      bind_u64(st, 5, bytes_out);
      bind_u64(st, 6, bytes_in);
      if (status) {
        bind_i64(st, 7, *status);
      } else {
        // Binding an index without a value stores NULL, which keeps "no answer arrived" apart from
        // any status number.
        st.bind(7);
      }
      bind_text(st, 8, note);
      st.exec();
    });
  } catch (const std::exception& e) {
    // The request being logged goes on as if the row had been written; the loss is only reported.
    try {
      // Logging can throw as well, so it has its own try; without it an exception would leave this
      // handler and reach the caller.
      logger("varno")->warn("network log row for {} {} not written: {}", method, url, e.what());
    } catch (...) {
    }
  }
}

std::vector<NetLogEntry> Database::list_net_log() {
  return reading([&](Connection& c) {
    // Ordered by id rather than ts: the table hands out growing ids, so the newest rows come first
    // even if the system clock was set back.
    auto use = c.statement(
        "SELECT id, ts, method, url, purpose, bytes_out, bytes_in, status, note "
        "FROM net_log ORDER BY id DESC LIMIT 500");
    auto& st = *use;
    std::vector<NetLogEntry> out;
    while (st.executeStep()) {
      NetLogEntry e;
      e.id = column_i64(st, 0);
      e.ts = column_time(st, 1);
      e.method = column_text(st, 2);
      e.url = column_text(st, 3);
      e.purpose = column_text(st, 4);
      e.bytes_out = column_u64(st, 5);
      e.bytes_in = column_u64(st, 6);
      // insert_net_log stores 16-bit statuses, so narrowing gives back what it wrote. NULL leaves
      // the status empty.
      if (auto status = column_optional_i32(st, 7)) e.status = static_cast<std::uint16_t>(*status);
      e.note = column_optional_text(st, 8);
      out.push_back(std::move(e));
    }
    return out;
  });
}

}  // namespace varno
