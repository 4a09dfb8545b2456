#include "db/database.h"

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "base/paths.h"
#include "base/utf8.h"
#include "db/schema.h"

namespace varno {
namespace {

constexpr std::string_view kOpenContext = "opening varno.db";

// Read-write and create, URI names, no SQLite-side mutex (our own lock serialises the connection),
// extended result codes.
constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                           SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
constexpr int kBusyTimeoutMs = 5000;

// The engine's allocation statistics take a process-wide mutex on every allocation; the program never
// reads them, so they are turned off before the engine starts.
void configure_engine_once() {
  static const bool configured = [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

SQLite::Database open_connection(const std::filesystem::path& file) {
  configure_engine_once();
  const std::string& name = file.native();
  if (name.find('\0') != std::string::npos || !is_valid_utf8(name)) {
    throw Error(std::string(kOpenContext) + ": path is not valid UTF-8 text");
  }
  return with_context(kOpenContext, [&] { return SQLite::Database(name, kOpenFlags, kBusyTimeoutMs); });
}

// The database file is created with rights 0600 before the engine opens it (the engine gives its
// journal files the rights of the database file); an existing file and its -wal and -shm files that
// others may read are tightened to 0600.
void keep_to_owner(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) ::close(fd);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::string path = file.string() + suffix;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
      ::chmod(path.c_str(), st.st_mode & 0700);
  }
}

// Readers open the same file read-only; they need none of the writer's pragmas but its busy timeout.
constexpr std::size_t kIdleReaders = 16;
constexpr int kReaderFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;

// A plain file name, which a second connection opens as the same database. A URI ("file:...") may name
// a shared in-memory database or options a reader would not share, and ":memory:" or "" a private one.
bool names_plain_file(const std::filesystem::path& file) {
  const std::string& name = file.native();
  return !name.empty() && name != ":memory:" && !name.starts_with("file:");
}

}  // namespace

Database::Database(std::filesystem::path path, SQLite::Database conn, bool with_readers)
    : path_(std::move(path)), with_readers_(with_readers), conn_(std::move(conn)) {}

std::unique_ptr<Connection> Database::take_reader() {
  if (!with_readers_) return nullptr;
  {
    MutexLock lock(readers_mu_);
    if (!idle_readers_.empty()) {
      std::unique_ptr<Connection> reader = std::move(idle_readers_.back());
      idle_readers_.pop_back();
      return reader;
    }
  }
  try {
    return std::make_unique<Connection>(SQLite::Database(path_.native(), kReaderFlags, kBusyTimeoutMs));
  } catch (const SQLite::Exception&) {
    return nullptr;  // the writing connection serves the read instead
  }
}

void Database::give_back(std::unique_ptr<Connection> reader) {
  MutexLock lock(readers_mu_);
  // A burst of parallel reads leaves no more idle connections (and their page caches) behind than this.
  if (idle_readers_.size() < kIdleReaders) idle_readers_.push_back(std::move(reader));
}

void Database::release_memory() {
  {
    MutexLock lock(readers_mu_);
    for (auto& reader : idle_readers_) sqlite3_db_release_memory(reader->db().getHandle());
  }
  Lock lock(mu_);
  sqlite3_db_release_memory(conn_.db().getHandle());
}

std::shared_ptr<Database> Database::open() {
  return open_file(ensure_data_dir() / "varno.db");
}

std::shared_ptr<Database> Database::open_file(const std::filesystem::path& file) {
  if (names_plain_file(file)) keep_to_owner(file);  // a URI or an in-memory name is no file of ours
  SQLite::Database conn = open_connection(file);
  // A file that is not a database opens fine and fails here, with the engine's text.
  try {
    conn.exec(std::string(kPragmaBatch));
  } catch (const SQLite::Exception& e) {
    throw Error(e.what());
  }

  std::shared_ptr<Database> db(new Database(file, std::move(conn), names_plain_file(file)));
  db->locked([](SQLite::Database& c) {
    c.exec(std::string(kSchemaBatch));
    // Each migration adds one column; on every file but the oldest it fails with "duplicate column
    // name", which is the expected outcome. Outcomes are not looked at. A column's fill runs in the
    // transaction that added it, so a file never keeps the column without its values.
    for (const Migration& migration : kMigrations) {
      SQLite::Transaction tx(c);
      try {
        SQLite::Statement st(c, std::string(migration.add));
        st.executeStep();
      } catch (const SQLite::Exception&) {
        continue;  // the transaction rolls back
      }
      if (!migration.fill.empty()) c.exec(std::string(migration.fill));
      tx.commit();
    }
    c.exec(std::string(kTriggerBatch));
  });
  return db;
}

}  // namespace varno
