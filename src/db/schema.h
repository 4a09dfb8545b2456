// The fixed SQL texts run when the database is opened: the pragma batch, the schema batch (ten
// CREATE ... IF NOT EXISTS statements), the six additive migrations and the trigger batch, in the
// order they run.
// Constants only; safe from any thread.
#pragma once

#include <array>
#include <string_view>

namespace varno {

extern const std::string_view kPragmaBatch;
extern const std::string_view kSchemaBatch;
// One added column, and the statement that fills it on the rows already stored (run only when the
// column was added, in the same transaction; empty when the default is right).
struct Migration {
  std::string_view add;
  std::string_view fill;
};
extern const std::array<Migration, 6> kMigrations;
extern const std::string_view kTriggerBatch;

}  // namespace varno
