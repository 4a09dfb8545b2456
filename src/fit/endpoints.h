// The fit routes: GET /api/fit/verdicts (every catalog quantisation), GET
// /api/fit/verdict/{model_id}/{quant_label} (one of them) and GET /api/fit/local/{id} (an installed model
// file). Each request loads the catalog or reads the file afresh and takes the machine's figures once;
// all its verdicts use those figures. The list keeps its text for the next request with equal inputs
// (fit/verdict_list.h) and reads the machine at most a few times a second, in the `FitAnswers` its caller
// owns; nothing else is kept. Handlers may run on any worker at once. Routes are registered by the
// server assembly.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "api/app_state.h"
#include "catalog/catalog.h"
#include "fit/fit_query.h"
#include "fit/fit_verdict.h"
#include "fit/machine_figures.h"
#include "fit/verdict_list.h"
#include "http/message.h"

namespace varno {

inline constexpr std::string_view kModelQuantNotFound = "model/quant not found";
inline constexpr std::string_view kInstalledModelNotFound = "installed model not found";
inline constexpr std::string_view kLocalVerdictReadFailed = "could not read GGUF for local verdict: ";

// One verdict per quantisation of every entry, in catalog order; the context size is "ctx" or each
// entry's own context length. With `ram_needs` given, it is set to each verdict's need of RAM
// (estimate_fit's `ram_need`), in the same order.
std::vector<FitVerdict> catalog_verdicts(const Catalog& catalog, const FitQuery& query,
                                         const MachineFigures& machine,
                                         std::vector<std::optional<std::uint64_t>>* ram_needs = nullptr);

// The verdict of the first entry with id `model_id` that has a quantisation labelled `quant_label`
// (both exact); nothing when no entry has both.
std::optional<FitVerdict> catalog_verdict(const Catalog& catalog, std::string_view model_id,
                                          std::string_view quant_label, const FitQuery& query,
                                          const MachineFigures& machine);

// 200 with {"ok":true,"data":<verdict>,"error":null}.
http::Response respond_fit_verdict(const FitVerdict& verdict);

// What the list route keeps between requests: the list's text, the machine figures of the last moments,
// and the clock of the verdicts' times.
struct FitAnswers {
  KeptVerdictList verdict_list;
  RecentMachineFigures figures;
  UtcClock clock = now_utc;
};

// The handlers. Failures answer the 500 envelope with the texts above or the failing step's own text;
// a bad query is refused with 400 before anything runs.
http::Response get_fit_verdicts(const AppState& state, const http::Request& req, FitAnswers& answers);
// The list's kept body while it holds for the figures of the last moments (none when it does not, or
// when those figures are too old); a query or a catalog that does not read throws, as for the handler.
// Never builds, waits or reads the machine.
std::optional<http::Response> kept_fit_verdicts(const AppState& state, const http::Request& req,
                                                FitAnswers& answers);
http::Response get_fit_verdict(const AppState& state, const http::Request& req);
http::Response get_local_fit(const AppState& state, const http::Request& req);

}  // namespace varno
