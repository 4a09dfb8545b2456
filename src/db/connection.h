// One SQLite connection and the statements prepared on it, each kept for the connection's life so a
// repeated query is prepared once. Inside the storage layer only. A `Connection` is used by one thread
// at a time (its owner's lock or pool says which).
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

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

 private:
  // Statements are declared after the database, so they are finalised before it closes.
  SQLite::Database db_;
  std::unordered_map<std::string, std::unique_ptr<SQLite::Statement>> statements_;
};

}  // namespace varno
