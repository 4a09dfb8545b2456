// The database's state token: the engine's data version on a connection kept for watching the file,
// read again only once the WAL index's header shows a commit.
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <string_view>

#include "db/database.h"

namespace varno {
namespace {

// Read-only, as the readers are; it only runs the data-version pragma (and the journal mode once).
constexpr int kWatchFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
constexpr int kWatchBusyTimeoutMs = 5000;
// The size of the WAL index's regions, as the engine maps them; the header lies at the start of the first.
constexpr int kWalIndexRegionBytes = 32768;

// The engine's own mapping of the WAL index for the connection (its first region), through the VFS
// method every connection in WAL mode uses; nothing when the file is not in WAL mode or the VFS has no
// shared memory. Requires: the connection has read the file once (so its index is open).
const volatile std::uint32_t* map_wal_index(Connection& watch) {
  {
    auto use = watch.raw_statement("PRAGMA journal_mode");
    if (sqlite3_step(use.get()) != SQLITE_ROW) return nullptr;
    const auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(use.get(), 0));
    if (mode == nullptr || std::string_view(mode) != "wal") return nullptr;
  }
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(watch.db().getHandle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr || file->pMethods->iVersion < 2 ||
      file->pMethods->xShmMap == nullptr)
    return nullptr;
  void volatile* region = nullptr;
  if (file->pMethods->xShmMap(file, 0, kWalIndexRegionBytes, 0, &region) != SQLITE_OK) return nullptr;
  return static_cast<const volatile std::uint32_t*>(region);
}

// The WAL index's header: two copies of 48 bytes at the start of the index (SQLite's "WAL-index format",
// https://www.sqlite.org/walformat.html, and walIndexTryHdr and walIndexWriteHdr in its src/wal.c). A
// commit writes the second copy, then a memory barrier, then the first; a reader reads the first, then
// a barrier, then the second, and trusts the header only when the two agree. The barrier between the
// copies keeps the processor from reading the second before the first, which could pair a first copy
// of a new header with a second of the old one that happens to match it.
std::array<std::uint32_t, 24> read_wal_header(const volatile std::uint32_t* index) {
  std::array<std::uint32_t, 24> header;
  for (std::size_t i = 0; i < 12; ++i) header[i] = index[i];
  std::atomic_thread_fence(std::memory_order_seq_cst);
  for (std::size_t i = 12; i < 24; ++i) header[i] = index[i];
  std::atomic_thread_fence(std::memory_order_acquire);
  return header;
}

}  // namespace

std::optional<Database::StateToken> Database::state_token() {
  if (!with_readers_) return std::nullopt;  // reads share the writing connection, which sees no change
  // The count first: a write that ends between the two reads changes the data version already.
  StateToken token;
  token.writes = writes_.load();
  MutexLock lock(watch_mu_);
  if (!watch_) {
    if (watch_failed_) return std::nullopt;
    try {
      watch_ =
          std::make_unique<Connection>(SQLite::Database(path_.native(), kWatchFlags, kWatchBusyTimeoutMs));
    } catch (const SQLite::Exception&) {
      watch_failed_ = true;
      return std::nullopt;
    }
  }
  // In WAL mode every commit, through any connection, ends by rewriting both copies of the WAL index's
  // header (the first one last), the change every reader of the engine looks for when it begins. So
  // while the header is the one read just before the last data version, no commit has ended since and
  // that version stands, without the read (and its two lock calls on the index). The file cannot leave
  // WAL mode meanwhile: that takes an exclusive lock, and the watch holds its shared one while open.
  std::optional<WalHeader> header;
  if (wal_index_ != nullptr) {
    header = read_wal_header(wal_index_);
    if (header == header_seen_) {
      token.data_version = data_version_;
      return token;
    }
  }
  try {
    // The engine changes the number each time this connection finds the file changed by another
    // connection (of this program or another) since its last read.
    auto use = watch_->raw_statement("PRAGMA data_version");
    if (sqlite3_step(use.get()) != SQLITE_ROW) return std::nullopt;
    data_version_ = sqlite3_column_int64(use.get(), 0);
  } catch (const SQLite::Exception&) {
    return std::nullopt;
  }
  // A header caught while a commit rewrote it (its copies differ) vouches for nothing.
  const bool whole = header && std::equal(header->begin(), header->begin() + 12, header->begin() + 12);
  header_seen_ = whole ? header : std::nullopt;
  if (!wal_index_tried_) {
    wal_index_tried_ = true;
    try {
      wal_index_ = map_wal_index(*watch_);
    } catch (const SQLite::Exception&) {
    }
  }
  token.data_version = data_version_;
  return token;
}

}  // namespace varno
