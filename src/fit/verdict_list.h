// The body of GET /api/fit/verdicts, kept between requests. Apart from each verdict's `computedAt` the
// body is a pure function of the catalog, the query's effective values and the machine figures, so its
// text is kept with the times left out, together with exactly those inputs; a request whose inputs are
// all equal to the kept ones writes the current time of each verdict and sends the kept text in pieces
// with those times between them (uncopied), and any difference builds the text again (and keeps that).
// The available RAM, which moves all the time, is the exception: the text leaves out each verdict's
// ramAvailBytes too, written per request, and holds for every available RAM that shows as the same GB
// figure (format_gb) and leaves every verdict's kind as it was (estimate_fit's `ram_need`), the only
// other ways the verdicts depend on it. The catalog is compared by identity: a kept `Catalog` is held (so
// its address is never reused) and never changes. Safe to call from any thread: the lock is held only to
// take or replace the kept text, never while building.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "catalog/catalog.h"
#include "fit/fit_query.h"
#include "fit/fit_verdict.h"
#include "http/message.h"

namespace varno {

class VerdictListBodies {
 public:
  using Clock = Timestamp (*)();

  // {"ok":true,"data":[<verdict>...],"error":null}, each verdict's time read from `clock` in list order.
  std::shared_ptr<const http::BodyPieces> body(std::shared_ptr<const Catalog> catalog, const FitQuery& query,
                                               const MachineFigures& machine, Clock clock = now_utc);

 private:
  struct Kept {
    std::shared_ptr<const Catalog> catalog;
    std::optional<std::uint32_t> ctx;
    std::uint8_t kv_type_bytes = 0;
    MachineFigures machine;  // its available RAM is the one the text was built with
    // The ramAvailBytes the text holds for: from ram_low up to (not including) ram_high, shown as ram_gb.
    std::uint64_t ram_low = 0;
    std::optional<std::uint64_t> ram_high;  // none: no bound
    std::string ram_gb;
    std::string text;  // the body without the verdicts' times and ramAvailBytes
    // Where each time or ramAvailBytes goes, in order.
    struct Hole {
      std::size_t at = 0;
      bool ram = false;
    };
    std::vector<Hole> holes;
    std::size_t time_count = 0;

    // Whether the text is the body of these inputs (but for its holes).
    bool holds(const Catalog* catalog, const FitQuery& query, const MachineFigures& machine,
               std::uint64_t ram, std::string_view ram_gb) const;
  };
  static std::shared_ptr<const Kept> build(std::shared_ptr<const Catalog> catalog, const FitQuery& query,
                                           const MachineFigures& machine);

  Mutex mu_;
  std::shared_ptr<const Kept> kept_ VARNO_GUARDED_BY(mu_);
};

}  // namespace varno
