#include "fit/verdict_list.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "api/envelope.h"
#include "fit/endpoints.h"
#include "fit/fit_json.h"
#include "json/writer.h"

namespace varno {

bool VerdictListInputs::holds(const VerdictListInputs& now) const {
  return catalog == now.catalog && ctx == now.ctx && kv_type_bytes == now.kv_type_bytes &&
         vram_free_bytes == now.vram_free_bytes && vram_total_bytes == now.vram_total_bytes &&
         ram_total_bytes == now.ram_total_bytes && now.ram_low >= ram_low &&
         (!ram_high || now.ram_low < *ram_high) && ram_gb == now.ram_gb;
}

VerdictListInputs verdict_list_inputs(std::shared_ptr<const Catalog> catalog, const FitQuery& query,
                                      const MachineFigures& machine) {
  VerdictListInputs in;
  in.catalog = std::move(catalog);
  in.ctx = query.ctx;
  in.kv_type_bytes = query.effective_kv_type_bytes();
  in.vram_free_bytes = machine.vram_free_bytes;
  in.vram_total_bytes = machine.vram_total_bytes;
  in.ram_total_bytes = machine.ram_total_bytes;
  in.ram_low = ram_avail_bytes_of(machine);
  in.ram_high = in.ram_low + 1;
  in.ram_gb = format_gb(in.ram_low);
  return in;
}

namespace {

// The text of the list of `now`'s inputs, and the span of available RAM it holds for: up to the nearest
// needs on either side of this RAM, at which a verdict's kind turns.
KeptListText::Built build_list(const VerdictListInputs& now, const FitQuery& query,
                               const MachineFigures& machine) {
  KeptListText::Built built{VerdictListText{}, now};
  std::vector<std::optional<std::uint64_t>> needs;
  const auto verdicts = catalog_verdicts(*now.catalog, query, machine, &needs);
  const std::uint64_t ram = now.ram_low;
  VerdictListInputs& holds = built.inputs;
  holds.ram_low = 0;
  holds.ram_high.reset();
  for (const auto& need : needs) {
    if (!need) continue;
    if (*need <= ram) {
      holds.ram_low = std::max(holds.ram_low, *need);
    } else if (!holds.ram_high || *need < *holds.ram_high) {
      holds.ram_high = *need;
    }
  }
  VerdictListText& list = built.made;
  list.holes.reserve(2 * verdicts.size());
  list.time_count = verdicts.size();
  std::string& body = list.text;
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
      list.holes.push_back({body.size(), true});
      body.append(head, ram_at);
    }
    list.holes.push_back({body.size(), false});
    body += kFitVerdictTextEnd;
  }
  w.end_array();
  finish_ok_body(w);
  return built;
}

// The body of `list` filled in: the kept text with each verdict's time, read from `clock` in list order
// as the text is written, and `ram` as each ramAvailBytes.
std::string filled(const VerdictListText& list, std::uint64_t ram, UtcClock clock) {
  char digits[24];
  const std::string_view ram_text(digits, std::to_chars(digits, digits + sizeof digits, ram).ptr);
  std::string body;
  body.reserve(list.text.size() + list.time_count * 32 +
               (list.holes.size() - list.time_count) * ram_text.size());
  const std::string_view kept_text = list.text;
  std::size_t at = 0;
  for (const VerdictListText::Hole& hole : list.holes) {
    body.append(kept_text.substr(at, hole.at - at));
    if (hole.ram) {
      body.append(ram_text);
    } else {
      append_json_time(body, clock());
    }
    at = hole.at;
  }
  body.append(kept_text.substr(at));
  return body;
}

}  // namespace

std::shared_ptr<const std::string> verdict_list_body(KeptVerdictList& kept,
                                                     std::shared_ptr<const Catalog> catalog,
                                                     const FitQuery& query, const MachineReading& machine,
                                                     UtcClock clock) {
  const VerdictListInputs now = verdict_list_inputs(std::move(catalog), query, machine.figures);
  auto list =
      kept.text.get({}, now, [&](const VerdictListText*) { return build_list(now, query, machine.figures); });
  const FilledListInputs fill{std::move(list), machine.number};
  return kept.body.get({}, fill, [&](const std::string*) {
    // A reading that is none of the recent ones (number 0) is filled for this request alone.
    return KeptAnswer<FilledListInputs>::Built{filled(*fill.list, now.ram_low, clock), fill,
                                               fill.reading != 0};
  });
}

std::shared_ptr<const std::string> kept_verdict_list_body(KeptVerdictList& kept,
                                                          std::shared_ptr<const Catalog> catalog,
                                                          const FitQuery& query,
                                                          const MachineReading& machine) {
  auto list = kept.text.find({}, verdict_list_inputs(std::move(catalog), query, machine.figures));
  if (!list || machine.number == 0) return nullptr;
  return kept.body.find({}, FilledListInputs{std::move(list), machine.number});
}

}  // namespace varno
