// The body of GET /api/fit/verdicts, kept between requests. Apart from each verdict's `computedAt` the
// body is a pure function of the catalog, the query's effective values and the machine figures, so its
// text is kept with the times left out, together with exactly those inputs; a request whose inputs are
// all equal to the kept ones writes the current time of each verdict and sends the kept text in pieces
// with those times between them (uncopied), and any difference builds the text again (and keeps that). The
// catalog is compared by identity: a kept `Catalog` is held (so its address is never reused) and never
// changes. Safe to call from any thread: the lock is held only to take or replace the kept text, never while
// building.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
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
    MachineFigures machine;
    std::string text;                // the body without the verdicts' times
    std::vector<std::size_t> times;  // where each time goes, in order
  };
  static std::shared_ptr<const Kept> build(std::shared_ptr<const Catalog> catalog, const FitQuery& query,
                                           const MachineFigures& machine);

  Mutex mu_;
  std::shared_ptr<const Kept> kept_ VARNO_GUARDED_BY(mu_);
};

}  // namespace varno
