// A fresh database under a temporary $HOME, plus a second, raw connection to the same file for
// arranging rows the methods would never write and for reading the stored forms back.
#pragma once

#include <SQLiteCpp/Column.h>
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/database.h"
#include "support/temp_home.h"

namespace varno::testing {

class DbTest : public ::testing::Test {
 protected:
  TempHome home_;
  std::shared_ptr<Database> db_ = Database::open();

  SQLite::Database& raw() {
    if (!raw_) {
      raw_ = std::make_unique<SQLite::Database>(db_->path().string(), SQLite::OPEN_READWRITE);
      raw_->setBusyTimeout(5000);
    }
    return *raw_;
  }
  void sql(const std::string& text) { raw().exec(text); }
  // The first column of the first row of `query`.
  SQLite::Column get(const std::string& query) { return raw().execAndGet(query); }

 private:
  std::unique_ptr<SQLite::Database> raw_;
};

// Column names of a table in their order, as PRAGMA table_info lists them.
inline std::vector<std::string> column_names(SQLite::Database& conn, const std::string& table) {
  SQLite::Statement st(conn, "PRAGMA table_info(" + table + ")");
  std::vector<std::string> out;
  while (st.executeStep()) out.push_back(st.getColumn(1).getString());
  return out;
}

}  // namespace varno::testing
