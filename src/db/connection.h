// One SQLite connection and the statements prepared on it, each kept for the connection's life so a
// repeated query is prepared once. Inside the storage layer only. A `Connection` is used by one thread
// at a time (its owner's lock or pool says which).
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <unordered_map>

namespace varno {

class Connection {
 public:
  explicit Connection(SQLite::Database db) : db_(std::move(db)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  SQLite::Database& db() { return db_; }

  // A kept statement in use: reset, with its bindings cleared, when the use ends (also on an
  // exception), so it holds no read snapshot of the database between uses.
  class Use {
   public:
    explicit Use(SQLite::Statement& st) : st_(&st) {}
    ~Use() {
      st_->tryReset();
      try {
        st_->clearBindings();
      } catch (const SQLite::Exception&) {
      }
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    SQLite::Statement& operator*() const { return *st_; }

   private:
    SQLite::Statement* st_;
  };

  // The statement of `sql`, prepared on its first use. Requires: the previous use of the same text has
  // ended (no statement is used twice at once).
  Use statement(const std::string& sql) {
    auto& kept = statements_[sql];
    if (!kept) kept = std::make_unique<SQLite::Statement>(db_, sql);
    return Use(*kept);
  }

  // The same for a read that steps its rows through the engine's own calls (no wrapper object per
  // column): a kept statement, reset with its bindings cleared when the use ends (so a text bound
  // without a copy is never referred to after the use).
  class RawUse {
   public:
    explicit RawUse(sqlite3_stmt* st) : st_(st) {}
    ~RawUse() {
      sqlite3_reset(st_);
      sqlite3_clear_bindings(st_);
    }
    RawUse(const RawUse&) = delete;
    RawUse& operator=(const RawUse&) = delete;
    sqlite3_stmt* get() const { return st_; }

   private:
    sqlite3_stmt* st_;
  };

  // Throws `SQLite::Exception` with the engine's text when `sql` does not prepare. Requires: as for
  // `statement`.
  RawUse raw_statement(const char* sql) {
    auto& kept = raw_statements_[sql];
    if (!kept) {
      sqlite3_stmt* st = nullptr;
      const int rc = sqlite3_prepare_v3(db_.getHandle(), sql, -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
      if (rc != SQLITE_OK) {
        sqlite3_finalize(st);
        throw SQLite::Exception(db_.getHandle(), rc);
      }
      kept.reset(st);
    }
    return RawUse(kept.get());
  }

 private:
  struct Finalize {
    void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
  };

  // Statements are declared after the database, so they are finalised before it closes.
  SQLite::Database db_;
  std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> statements_;
  std::unordered_map<std::string, std::unique_ptr<sqlite3_stmt, Finalize>> raw_statements_;
};

}  // namespace varno
