#include "db/database.h"

#include <SQLiteCpp/Statement.h>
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

}  // namespace

Database::Database(std::filesystem::path path, SQLite::Database conn)
    : path_(std::move(path)), conn_(std::move(conn)) {}

std::shared_ptr<Database> Database::open() {
  return open_file(ensure_data_dir() / "varno.db");
}

std::shared_ptr<Database> Database::open_file(const std::filesystem::path& file) {
  keep_to_owner(file);
  SQLite::Database conn = open_connection(file);
  // A file that is not a database opens fine and fails here, with the engine's text.
  try {
    conn.exec(std::string(kPragmaBatch));
  } catch (const SQLite::Exception& e) {
    throw Error(e.what());
  }

  std::shared_ptr<Database> db(new Database(file, std::move(conn)));
  db->locked([](SQLite::Database& c) {
    c.exec(std::string(kSchemaBatch));
    // Each migration adds one column; on every file but the oldest it fails with "duplicate column
    // name", which is the expected outcome. Outcomes are not looked at.
    for (std::string_view migration : kMigrations) {
      try {
        SQLite::Statement st(c, std::string(migration));
        st.executeStep();
      } catch (const SQLite::Exception&) {
      }
    }
  });
  return db;
}

}  // namespace varno
