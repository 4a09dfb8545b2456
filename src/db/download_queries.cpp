// Database methods of the `downloads` table.
#include <SQLiteCpp/Statement.h>

#include "db/database.h"
#include "db/sql_values.h"

namespace varno {
namespace {

// Stores and reads rows of `downloads`. The two reads run on a connection from `reading` with its
// kept statements, and both turn rows into records through `read_download`, which relies on the
// column order of this list. The writes go through `locked`, and each prepares its own statement,
// finalised before the lock is released. The updates stamp `updated_at` themselves, while the
// upsert stores the record's own times.
constexpr const char* kColumns =
    "SELECT id, model_id, quant_label, url, target_path, total_bytes, received_bytes, sha256_expected, "
    "status, started_at, updated_at, error, throughput_bps, eta_seconds FROM downloads";

// Columns count from 0 in the order of `kColumns`, while bound parameters count from 1: `status`
// is the ninth name, so it is read here as column 8 and bound in the upsert as ?9. A column added
// in the middle shifts every later number.
DownloadRecord read_download(SQLite::Statement& st) {
  DownloadRecord r;
  r.id = column_text(st, 0);
  r.model_id = column_text(st, 1);
  r.quant_label = column_text(st, 2);
  r.url = column_text(st, 3);
  r.target_path = column_text(st, 4);
  r.total_bytes = column_u64(st, 5);
  r.received_bytes = column_u64(st, 6);
  r.sha256_expected = column_text(st, 7);
  r.status = download_status_from_text(column_text(st, 8));
  r.started_at = column_time(st, 9);
  r.updated_at = column_time(st, 10);
  r.error = column_optional_text(st, 11);
  r.throughput_bps = column_u64(st, 12);
  r.eta_seconds = column_optional_u64(st, 13);
  return r;
}

}  // namespace

std::optional<DownloadRecord> Database::get_download(const std::string& id) {
  return reading([&](Connection& c) -> std::optional<DownloadRecord> {
    // The SQL text is the key of the kept statement, so the id is bound rather than written into
    // it: one statement serves all ids. `use` resets it after the record has been built.
    auto use = c.statement(std::string(kColumns) + " WHERE id = ?1");
    auto& st = *use;
    bind_text(st, 1, id);
    if (!st.executeStep()) return std::nullopt;
    return read_download(st);
  });
}

std::vector<DownloadRecord> Database::list_downloads() {
  return reading([&](Connection& c) {
    auto use = c.statement(std::string(kColumns) + " ORDER BY started_at DESC");
    auto& st = *use;
    std::vector<DownloadRecord> out;
    while (st.executeStep()) out.push_back(read_download(st));
    return out;
  });
}

// REPLACE deletes a conflicting row and inserts a new one, so a table column missing from this
// list would fall back to its default instead of keeping its value.
void Database::upsert_download(const DownloadRecord& r) {
  locked([&](SQLite::Database& c) {
    SQLite::Statement st(
        c,
        "INSERT OR REPLACE INTO downloads (id, model_id, quant_label, url, target_path, "
        "total_bytes, received_bytes, sha256_expected, status, started_at, updated_at, error, "
        "throughput_bps, eta_seconds) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)");
    bind_text(st, 1, r.id);
    bind_text(st, 2, r.model_id);
    bind_text(st, 3, r.quant_label);
    bind_text(st, 4, r.url);
    bind_text(st, 5, r.target_path);
    bind_u64(st, 6, r.total_bytes);
    bind_u64(st, 7, r.received_bytes);
    bind_text(st, 8, r.sha256_expected);
    bind_text(st, 9, std::string(download_status_text(r.status)));
    bind_time(st, 10, r.started_at);
    bind_time(st, 11, r.updated_at);
    bind_text(st, 12, r.error);
    bind_u64(st, 13, r.throughput_bps);
    bind_u64(st, 14, r.eta_seconds);
    st.exec();
  });
}

// An unknown id matches no row and raises no error. The `error` column is untouched, so a text
// stored by `mark_download_failed` outlives a later status change.
void Database::set_download_status(const std::string& id, DownloadStatus status) {
  locked([&](SQLite::Database& c) {
    SQLite::Statement st(c, "UPDATE downloads SET status = ?2, updated_at = ?3 WHERE id = ?1");
    bind_text(st, 1, id);
    bind_text(st, 2, std::string(download_status_text(status)));
    bind_time(st, 3, now_utc());
    st.exec();
  });
}

// The status is a literal here, so it must stay the text that `download_status_from_text` reads as
// failed.
void Database::mark_download_failed(const std::string& id, const std::string& error) {
  locked([&](SQLite::Database& c) {
    SQLite::Statement st(c,
                         "UPDATE downloads SET status = 'failed', error = ?2, updated_at = ?3 WHERE id = ?1");
    bind_text(st, 1, id);
    bind_text(st, 2, error);
    bind_time(st, 3, now_utc());
    st.exec();
  });
}

void Database::update_download_progress(const std::string& id, std::uint64_t received_bytes,
                                        DownloadStatus status, std::uint64_t throughput_bps,
                                        std::optional<std::uint64_t> eta_seconds) {
  locked([&](SQLite::Database& c) {
    SQLite::Statement st(c,
                         "UPDATE downloads SET received_bytes = ?2, status = ?3, throughput_bps = ?4, "
                         "eta_seconds = ?5, updated_at = ?6 WHERE id = ?1");
    bind_text(st, 1, id);
    bind_u64(st, 2, received_bytes);
    bind_text(st, 3, std::string(download_status_text(status)));
    bind_u64(st, 4, throughput_bps);
    // An absent estimate overwrites the stored one: after 40 seconds, a call without an estimate
    // leaves none, not 40.
    bind_u64(st, 5, eta_seconds);
    bind_time(st, 6, now_utc());
    st.exec();
  });
}

}  // namespace varno
