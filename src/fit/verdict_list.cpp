#include "fit/verdict_list.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "api/envelope.h"
#include "fit/endpoints.h"
#include "fit/fit_json.h"
#include "json/writer.h"

namespace varno {

bool VerdictListBodies::Kept::holds(const Catalog* of, const FitQuery& query, const MachineFigures& figures,
                                    std::uint64_t ram, std::string_view gb) const {
  return catalog.get() == of && ctx == query.ctx && kv_type_bytes == query.effective_kv_type_bytes() &&
         machine.vram_free_bytes == figures.vram_free_bytes &&
         machine.vram_total_bytes == figures.vram_total_bytes &&
         machine.ram_total_bytes == figures.ram_total_bytes && ram >= ram_low &&
         (!ram_high || ram < *ram_high) && ram_gb == gb;
}

std::shared_ptr<const VerdictListBodies::Kept> VerdictListBodies::build(
    std::shared_ptr<const Catalog> catalog, const FitQuery& query, const MachineFigures& machine) {
  auto kept = std::make_shared<Kept>();
  std::vector<std::optional<std::uint64_t>> needs;
  const auto verdicts = catalog_verdicts(*catalog, query, machine, &needs);
  kept->catalog = std::move(catalog);
  kept->ctx = query.ctx;
  kept->kv_type_bytes = query.effective_kv_type_bytes();
  kept->machine = machine;
  // The RAM each verdict's kind turns at: the nearest ones on either side of this RAM bound the span.
  const std::uint64_t ram = ram_avail_bytes_of(machine);
  kept->ram_gb = format_gb(ram);
  for (const auto& need : needs) {
    if (!need) continue;
    if (*need <= ram) {
      kept->ram_low = std::max(kept->ram_low, *need);
    } else if (!kept->ram_high || *need < *kept->ram_high) {
      kept->ram_high = *need;
    }
  }
  kept->holes.reserve(2 * verdicts.size());
  kept->time_count = verdicts.size();
  std::string& body = kept->text;
  body.reserve(64 + verdicts.size() * kFitVerdictTextBytes);
  json::Writer w(body);
  begin_ok_body(w);
  w.begin_array();
  std::string head;  // one verdict's text up to its time
  head.reserve(kFitVerdictTextBytes);
  for (const auto& v : verdicts) {
    head.clear();
    std::size_t ram_at = std::string::npos;
    append_fit_verdict_before_time(head, v, &ram_at);
    // The writer writes into `body`, so what follows the first part goes there directly.
    w.raw(std::string_view(head).substr(0, ram_at));
    if (ram_at != std::string::npos) {
      kept->holes.push_back({body.size(), true});
      body.append(head, ram_at);
    }
    kept->holes.push_back({body.size(), false});
    body += kFitVerdictTextEnd;
  }
  w.end_array();
  finish_ok_body(w);
  return kept;
}

std::shared_ptr<const http::BodyPieces> VerdictListBodies::body(std::shared_ptr<const Catalog> catalog,
                                                                const FitQuery& query,
                                                                const MachineFigures& machine, Clock clock) {
  std::shared_ptr<const Kept> kept;
  {
    MutexLock lock(mu_);
    kept = kept_;
  }
  const std::uint64_t ram = ram_avail_bytes_of(machine);
  if (!kept || !kept->holds(catalog.get(), query, machine, ram, format_gb(ram))) {
    kept = build(std::move(catalog), query, machine);
    MutexLock lock(mu_);
    kept_ = kept;
  }
  // This answer's times, one after another, and its ramAvailBytes; then the pieces: the kept text
  // between them.
  struct Filling {
    std::shared_ptr<const Kept> kept;
    std::string text;
  };
  auto filling = std::make_shared<Filling>();
  std::string& text = filling->text;
  text.reserve(kept->time_count * 32 + 24);
  std::vector<std::size_t> ends;
  ends.reserve(kept->time_count);
  for (std::size_t i = 0; i < kept->time_count; ++i) {
    append_json_time(text, clock());
    ends.push_back(text.size());
  }
  const std::size_t ram_from = text.size();
  char digits[24];
  text.append(digits, std::to_chars(digits, digits + sizeof digits, ram).ptr);
  const std::string_view filled = text;
  const std::string_view ram_text = filled.substr(ram_from);

  auto out = std::make_shared<http::BodyPieces>();
  out->reserve(2 * kept->holes.size() + 1);
  const std::string_view kept_text = kept->text;
  std::size_t at = 0;
  std::size_t time = 0;
  std::size_t time_at = 0;
  for (const Kept::Hole& hole : kept->holes) {
    out->add(kept_text.substr(at, hole.at - at));
    if (hole.ram) {
      out->add(ram_text);
    } else {
      out->add(filled.substr(time_at, ends[time] - time_at));
      time_at = ends[time++];
    }
    at = hole.at;
  }
  out->add(kept_text.substr(at));
  filling->kept = std::move(kept);
  out->owner = std::move(filling);
  return out;
}

}  // namespace varno
