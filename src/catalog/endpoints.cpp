#include "catalog/endpoints.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "api/envelope.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "catalog/refresh_flag.h"

namespace varno {
namespace {

// The answer's text for the catalog answered last, kept with that catalog (held, so its address is never
// reused): a loaded catalog never changes, and the answer is a function of it alone. A load that gives
// another catalog (a new cache, another pair) builds the text again; one build runs at a time, and
// the calls that come meanwhile take its text.
class KeptCatalogAnswer {
 public:
  std::shared_ptr<const std::string> text(std::shared_ptr<const Catalog> catalog) {
    std::size_t last_size = 0;
    {
      MutexLock lock(mu_);
      if (catalog_ == catalog) return text_;
    }
    MutexLock building(build_mu_);
    {
      MutexLock lock(mu_);
      if (catalog_ == catalog) return text_;
      if (text_) last_size = text_->size();
    }
    std::string body;
    body.reserve(std::max<std::size_t>(last_size + 1024, 256 + catalog->entries.size() * 1024));
    json::Writer w(body);
    begin_ok_body(w);
    w.value(*catalog);
    finish_ok_body(w);
    auto text = std::make_shared<const std::string>(std::move(body));
    MutexLock lock(mu_);
    catalog_ = std::move(catalog);
    text_ = text;
    return text;
  }

 private:
  Mutex build_mu_;  // held by the one build under way
  Mutex mu_;
  // State below is protected by `mu_`.
  std::shared_ptr<const Catalog> catalog_ VARNO_GUARDED_BY(mu_);
  std::shared_ptr<const std::string> text_ VARNO_GUARDED_BY(mu_);
};

}  // namespace

// `catalog` is owned here and released when the answer has been written.
http::Response respond_catalog(Catalog catalog) {
  return respond_data(catalog);
}

http::Response get_catalog(const AppState& /*state*/) {
  return catalog_answer(builtin_catalog());
}

http::Response get_catalog_status() {
  return catalog_status_answer(builtin_catalog());
}

http::Response catalog_answer(const BuiltinCatalog& builtin) {
  std::shared_ptr<const Catalog> catalog = load_shared_catalog(builtin);
  static KeptCatalogAnswer kept;
  return http::json_response(200, kept.text(std::move(catalog)));
}

void write_json(json::Writer& w, const CatalogStatus& status) {
  w.begin_object()
      .member("discovering", status.discovering)
      .member("revision", status.revision)
      .member("source", status.source)
      .end_object();
}

http::Response catalog_status_answer(const BuiltinCatalog& builtin) {
  CatalogStatus status;
  try {
    const auto catalog = load_shared_catalog(builtin);
    status.revision = catalog->revision;
    status.source = catalog->source;
  } catch (const std::exception&) {
    // The status answers in every case; an unloadable catalog shows as nulls.
  }
  // Read after the load, so a finishing discovery may show as running beside its own result.
  status.discovering = catalog_refresh_busy.load();
  return respond_data(status);
}

}  // namespace varno
