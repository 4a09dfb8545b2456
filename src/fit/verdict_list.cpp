#include "fit/verdict_list.h"

#include <utility>

#include "api/envelope.h"
#include "fit/endpoints.h"
#include "fit/fit_json.h"
#include "json/writer.h"

namespace varno {

std::shared_ptr<const VerdictListBodies::Kept> VerdictListBodies::build(std::shared_ptr<const Catalog> catalog,
                                                                       const FitQuery& query,
                                                                       const MachineFigures& machine) {
  auto kept = std::make_shared<Kept>();
  const auto verdicts = catalog_verdicts(*catalog, query, machine);
  kept->catalog = std::move(catalog);
  kept->ctx = query.ctx;
  kept->kv_type_bytes = query.effective_kv_type_bytes();
  kept->machine = machine;
  kept->times.reserve(verdicts.size());
  std::string& body = kept->text;
  body.reserve(64 + verdicts.size() * kFitVerdictTextBytes);
  json::Writer w(body);
  begin_ok_body(w);
  w.begin_array();
  std::string head;  // one verdict's text up to its time
  head.reserve(kFitVerdictTextBytes);
  for (const auto& v : verdicts) {
    head.clear();
    append_fit_verdict_before_time(head, v);
    w.raw(head);
    kept->times.push_back(body.size());
    body += kFitVerdictTextEnd;  // the writer writes into `body`, so its next value follows this
  }
  w.end_array();
  finish_ok_body(w);
  return kept;
}

std::string VerdictListBodies::body(std::shared_ptr<const Catalog> catalog, const FitQuery& query,
                                    const MachineFigures& machine, Clock clock) {
  std::shared_ptr<const Kept> kept;
  {
    MutexLock lock(mu_);
    kept = kept_;
  }
  if (!kept || kept->catalog != catalog || kept->ctx != query.ctx ||
      kept->kv_type_bytes != query.effective_kv_type_bytes() || !(kept->machine == machine)) {
    kept = build(std::move(catalog), query, machine);
    MutexLock lock(mu_);
    kept_ = kept;
  }
  std::string out;
  out.reserve(kept->text.size() + kept->times.size() * 32);
  std::size_t at = 0;
  for (const std::size_t time : kept->times) {
    out.append(kept->text, at, time - at);
    append_json_time(out, clock());
    at = time;
  }
  out.append(kept->text, at);
  return out;
}

}  // namespace varno
