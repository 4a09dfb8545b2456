// What loading an installed model settles before the server starts: the installed row, the checks that
// refuse a model the server cannot load, one that exceeds the machine or one whose catalog entry wants a
// newer server, and the launch settings from the fit verdict and the catalog. Reads the database, the
// model file, the catalog and (without given figures) probes the machine; blocks, so callers on the
// asynchronous runtime run it on the blocking pool. No state of its own.
#pragma once

#include <optional>
#include <string>

#include "fit/fit_query.h"
#include "fit/fit_verdict.h"
#include "runtime/server_command.h"

namespace varno {

class Database;

// The GPU layer count when no verdict can be had: more layers than any model has, so all are offloaded.
inline constexpr std::int32_t kAllLayersOnGpu = 999;

// The settings to start the server with (the port still 0). Throws varno::Error with the refusal's text;
// a refusal changes nothing. `machine` replaces the live probe (for tests).
LaunchSettings prepare_model_load(Database& db, const std::string& installed_id, const FitQuery& query,
                                  const std::optional<MachineFigures>& machine = std::nullopt);

}  // namespace varno
