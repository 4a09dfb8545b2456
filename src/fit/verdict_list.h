// The body of GET /api/fit/verdicts, kept between requests. Apart from each verdict's `computedAt` the
// body is a pure function of the catalog, the query's effective values and the machine figures, so its
// text is kept with the times left out, together with exactly those inputs; any difference builds the
// text again (and keeps that). The available RAM, which moves all the time, is the exception: the text
// leaves out each verdict's ramAvailBytes too, and holds for every available RAM that shows as the same
// GB figure (format_gb) and leaves every verdict's kind as it was (estimate_fit's `ram_need`), the only
// other ways the verdicts depend on it. The catalog is compared by identity: a kept `Catalog` is held (so
// its address is never reused) and never changes.
//
// The body itself is that text filled in for one reading of the machine (its available RAM, and the time
// of each verdict as the filling writes it), kept for as long as that reading is the recent one: the
// answer made at that moment from those figures, as a fresh build would have made it then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/kept_answer.h"
#include "base/time.h"
#include "catalog/catalog.h"
#include "fit/fit_query.h"
#include "fit/fit_verdict.h"
#include "fit/machine_figures.h"

namespace varno {

// What a list's text was made from, and what it holds for: the catalog, the query's effective values,
// the GPU and total memory figures, and the available RAM from `ram_low` up to (not including)
// `ram_high`, shown as `ram_gb`. A request's own inputs hold for its one available RAM.
struct VerdictListInputs {
  std::shared_ptr<const Catalog> catalog;
  std::optional<std::uint32_t> ctx;
  std::uint8_t kv_type_bytes = 0;
  std::uint64_t vram_free_bytes = 0;
  std::uint64_t vram_total_bytes = 0;
  std::uint64_t ram_total_bytes = 0;
  std::uint64_t ram_low = 0;
  std::optional<std::uint64_t> ram_high;  // none: no bound
  std::string ram_gb;

  // Whether a text made from these inputs is the body (but for its holes) of `now`, a request's.
  bool holds(const VerdictListInputs& now) const;
};

// The inputs of a request for the list of `catalog` under `query` on `machine`.
VerdictListInputs verdict_list_inputs(std::shared_ptr<const Catalog> catalog, const FitQuery& query,
                                      const MachineFigures& machine);

// The list's text without the verdicts' times and ramAvailBytes, and where each of them goes, in order.
struct VerdictListText {
  std::string text;
  struct Hole {
    std::size_t at = 0;
    bool ram = false;
  };
  std::vector<Hole> holes;
  std::size_t time_count = 0;
};

// A filled body's inputs: the text it was filled from (held, so its address is never reused) and the
// machine reading it was filled for (0: none of the recent ones, never kept).
struct FilledListInputs {
  std::shared_ptr<const VerdictListText> list;
  std::uint64_t reading = 0;
  bool operator==(const FilledListInputs& other) const {
    return list == other.list && reading == other.reading;
  }
};

using KeptListText = KeptAnswer<VerdictListInputs, VerdictListText>;

// What the list route keeps: the text, and its body filled in for the recent reading.
struct KeptVerdictList {
  KeptListText text;
  KeptAnswer<FilledListInputs> body;
};

// {"ok":true,"data":[<verdict>...],"error":null} for `machine`: the body kept for this reading when it
// holds, else the kept text (or one built now, and kept) filled in now, each verdict's time read from
// `clock` in list order.
std::shared_ptr<const std::string> verdict_list_body(KeptVerdictList& kept,
                                                     std::shared_ptr<const Catalog> catalog,
                                                     const FitQuery& query, const MachineReading& machine,
                                                     UtcClock clock = now_utc);
// The body kept for this reading alone: null when none holds. Never builds or waits.
std::shared_ptr<const std::string> kept_verdict_list_body(KeptVerdictList& kept,
                                                          std::shared_ptr<const Catalog> catalog,
                                                          const FitQuery& query,
                                                          const MachineReading& machine);

}  // namespace varno
