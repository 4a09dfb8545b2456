// The fixed SQL texts run when the database is opened: the pragma batch, the schema batch (nine
// CREATE ... IF NOT EXISTS statements) and the five additive migrations, in the order they run.
// Constants only; safe from any thread.
#pragma once

#include <array>
#include <string_view>

namespace varno {

extern const std::string_view kPragmaBatch;
extern const std::string_view kSchemaBatch;
extern const std::array<std::string_view, 5> kMigrations;

}  // namespace varno
