// Logging: one spdlog logger per target ("varno", "varno::download", "varno::runtime", "varno::catalog"),
// all writing to standard error. Levels come from VARNO_LOG, colour from VARNO_LOG_STYLE.
//
// VARNO_LOG holds comma-separated directives: a bare level ("info") sets the default, "target=level"
// sets a target and every target below it ("varno::download=debug"). Levels: off, error, warn, info,
// debug, trace. Unset, or no valid directive: errors only.
// VARNO_LOG_STYLE: "always" or "never"; anything else means colour when standard error is a terminal.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string>
#include <string_view>

namespace varno {

// Reads the two variables and installs the configuration. Calling it again re-reads them.
void init_logging();

// The logger of one target, created on first use with the configured level. Thread-safe.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

// Exposed for tests: the level a filter text gives a target.
spdlog::level::level_enum level_for(std::string_view filter, std::string_view target);

}  // namespace varno
