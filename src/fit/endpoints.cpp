/*
 * Answers how well models fit this machine: for the whole catalog, for one catalog quantisation or
 * for one installed model. The list has two routes that share the state in FitAnswers:
 * kept_fit_verdicts replies only when a fresh machine reading and a kept body are at hand, and
 * get_fit_verdicts does the full work. The single-verdict handlers do not use that state and
 * estimate anew on each request.
 */
#include "fit/endpoints.h"

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "api/envelope.h"
#include "base/error.h"
#include "catalog/store.h"
#include "db/database.h"
#include "fit/fit_json.h"
#include "fit/local_fit.h"
#include "fit/machine_figures.h"
#include "fit/verdict_list.h"

namespace varno {

// Makes one verdict per quantisation, in catalog order. Entries with 2 and 3 quantisations give
// five verdicts, and when `ram_needs` is given, its element i belongs to verdict i; what it held
// before is discarded.
std::vector<FitVerdict> catalog_verdicts(const Catalog& catalog, const FitQuery& query,
                                         const MachineFigures& machine,
                                         std::vector<std::optional<std::uint64_t>>* ram_needs) {
  std::vector<FitVerdict> out;
  // A first pass over the entries, so that both vectors are allocated once.
  std::size_t count = 0;
  for (const auto& entry : catalog.entries) count += entry.quants.size();
  out.reserve(count);
  if (ram_needs != nullptr) {
    ram_needs->clear();
    ram_needs->reserve(count);
  }
  const auto kv = query.effective_kv_type_bytes();
  for (const auto& entry : catalog.entries) {
    // Worked out per entry because it depends on the model's own context length, while `kv` above
    // depends on the query alone.
    const auto ctx = query.effective_context_length(entry.arch.context_length);
    for (const auto& quant : entry.quants) {
      // Declared inside the loop so that each quantisation starts with none and cannot inherit the
      // need of the one before.
      std::optional<std::uint64_t> need;
      out.push_back(estimate_fit(entry.id, quant.label, quant.bytes, std::nullopt, entry.arch, ctx, kv,
                                 machine, now_utc(), &need));
      // Pushed even when it is none; skipping it would shift the later needs against their
      // verdicts.
      if (ram_needs != nullptr) ram_needs->push_back(need);
    }
  }
  return out;
}

namespace {

// Both pointers refer into the catalog that was searched, so that catalog must outlive this value.
struct CatalogQuant {
  const CatalogEntry* entry = nullptr;
  const Quant* quant = nullptr;
};

// The first entry with the id that has the label; an entry with the id but not the label does not stop
// the search.
std::optional<CatalogQuant> find_quant(const Catalog& catalog, std::string_view model_id,
                                       std::string_view quant_label) {
  for (const auto& entry : catalog.entries) {
    if (entry.id != model_id) continue;
    for (const auto& quant : entry.quants) {
      if (quant.label == quant_label) return CatalogQuant{&entry, &quant};
    }
  }
  return std::nullopt;
}

// Passes the same sizes, architecture, context length and KV size as the loop in catalog_verdicts.
// Change the two together, or a single verdict can differ from the one in the list.
FitVerdict verdict_of(const CatalogQuant& found, const FitQuery& query, const MachineFigures& machine) {
  const auto& entry = *found.entry;
  return estimate_fit(entry.id, found.quant->label, found.quant->bytes, std::nullopt, entry.arch,
                      query.effective_context_length(entry.arch.context_length),
                      query.effective_kv_type_bytes(), machine);
}

}  // namespace

std::optional<FitVerdict> catalog_verdict(const Catalog& catalog, std::string_view model_id,
                                          std::string_view quant_label, const FitQuery& query,
                                          const MachineFigures& machine) {
  const auto found = find_quant(catalog, model_id, quant_label);
  // An unknown model or label is no error here: the caller gets none and decides what to answer.
  // get_fit_verdict throws in the same case.
  if (!found) return std::nullopt;
  return verdict_of(*found, query, machine);
}

http::Response respond_fit_verdict(const FitVerdict& verdict) {
  return respond_data(verdict);
}

http::Response get_fit_verdicts(const AppState& /*state*/, const http::Request& req, FitAnswers& answers) {
  const auto query = parse_fit_query(req.query);
  std::shared_ptr<const Catalog> catalog = load_shared_catalog();
  return http::json_response(200, verdict_list_body(answers.verdict_list, std::move(catalog), query,
                                                    answers.figures.get(), answers.clock));
}

std::optional<http::Response> kept_fit_verdicts(const AppState& /*state*/, const http::Request& req,
                                                FitAnswers& answers) {
  // Checked first, so without a fresh reading neither the query nor the catalog is touched. None
  // from this function means that there is no kept answer, not that the request failed.
  const std::optional<MachineReading> machine = answers.figures.fresh();
  if (!machine) return std::nullopt;
  const auto query = parse_fit_query(req.query);
  auto body = kept_verdict_list_body(answers.verdict_list, load_shared_catalog(), query, *machine);
  if (!body) return std::nullopt;
  return http::json_response(200, std::move(body));
}

http::Response get_fit_verdict(const AppState& /*state*/, const http::Request& req) {
  const auto query = parse_fit_query(req.query);
  // Held until the handler returns, because `found` carries raw pointers into this catalog.
  const std::shared_ptr<const Catalog> catalog = load_shared_catalog();
  const auto found = find_quant(*catalog, req.param("model_id"), req.param("quant_label"));
  if (!found) throw Error(std::string(kModelQuantNotFound));
  // The machine figures are gathered only after a match, so an unknown model or label costs no
  // measurement.
  return respond_fit_verdict(verdict_of(*found, query, gather_machine_figures()));
}

http::Response get_local_fit(const AppState& state, const http::Request& req) {
  const auto query = parse_fit_query(req.query);
  const auto installed = state.db->get_installed(req.param("id"));
  if (!installed) throw Error(std::string(kInstalledModelNotFound));
  // The lookup stays outside the try, so a missing row keeps its own message; failures from here
  // on get the read-failed text in front of their cause.
  try {
    // No catalog entry is consulted on this route, so a fixed default stands where the other
    // handlers pass the entry's context length.
    return respond_fit_verdict(estimate_local_fit(
        installed->model_id, installed->quant_label, installed->path,
        query.effective_context_length(kDefaultLocalContextLength), query.effective_kv_type_bytes()));
  } catch (const std::exception& e) {
    throw Error(std::string(kLocalVerdictReadFailed) + e.what());
  }
}

}  // namespace varno
