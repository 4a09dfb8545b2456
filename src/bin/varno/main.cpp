// The desktop program's entry. Until the API server exists, starting the program opens (creating
// when missing) the data folder and varno.db and says where they are.
#include <cstdio>
#include <exception>

#include "base/log.h"
#include "base/paths.h"
#include "db/database.h"

int main() {
  varno::init_logging();
  try {
    auto db = varno::Database::open();
    std::printf("data folder: %s\n", varno::data_dir().c_str());
    std::printf("database: %s\n", db->path().c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed to open database: %s\n", e.what());
    return 1;
  }
  return 0;
}
