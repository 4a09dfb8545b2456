#include "library/endpoints.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "api/body_reader.h"
#include "api/envelope.h"
#include "base/error.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "db/database.h"
#include "json/writer.h"
#include "library/paths.h"
#include "library/records_json.h"
#include "library/relocate.h"
#include "runtime/known_architectures.h"

namespace fs = std::filesystem;

namespace varno {

using json::required;

const json::Record<RelocateReq>& json_record(json::Type<RelocateReq>) {
  static const json::Record<RelocateReq> r{"RelocateReq", {required<&RelocateReq::path>("path")}};
  return r;
}

void mark_runtime_support(std::vector<InstalledModel>& models) {
  for (auto& m : models) {
    m.needs_newer_runtime = m.architecture.has_value() && !is_runtime_known_architecture(*m.architecture);
  }
}

http::Response list_library(const AppState& state, const http::Request& /*req*/, KeptText& kept) {
  // The body depends on the stored rows alone (the architectures the runtime knows are compiled in): it
  // is built again only after a write to the file, unless a stored time does not read (that time is the
  // request's own).
  Database& db = *state.db;
  return http::json_response(200, kept_text(kept, db, {}, [&](std::size_t) {
                               BuiltText built;
                               std::vector<InstalledModel> models = db.list_installed(&built.keep);
                               mark_runtime_support(models);
                               built.text = data_body(models);
                               return built;
                             }));
}

std::optional<http::Response> kept_library(const AppState& state, const http::Request& /*req*/,
                                           KeptText& kept) {
  return current_kept_answer(kept, *state.db, {});
}

http::Response get_library_dir(const AppState& /*state*/, const http::Request& /*req*/) {
  return respond_data(to_valid_utf8(library_dir().string()));
}

http::Response delete_installed_model(const AppState& state, const http::Request& req) {
  const std::string& id = req.param("id");
  auto model = state.db->get_installed(id);
  if (!model) throw Error("model not found: " + id);

  std::error_code ec;
  const fs::file_status st = fs::status(model->path, ec);  // follows links
  if (!ec && fs::exists(st)) {
    fs::remove(model->path, ec);
    if (ec) throw Error(ec.message());
  }
  state.db->delete_installed(id);
  return respond_ok_empty();
}

namespace {

struct RelocateAnswer {
  std::string library_dir;
  std::uint64_t moved_files = 0;
};

void write_json(json::Writer& w, const RelocateAnswer& a) {
  w.begin_object().member("libraryDir", a.library_dir).member("movedFiles", a.moved_files).end_object();
}

// The job's result: the count, or the failure's text. Anything else escaping the job reaches the
// handler as an exception.
struct RelocateOutcome {
  std::optional<std::uint64_t> moved;
  std::string error;
};

struct RelocateJob {
  std::shared_ptr<Database> db;
  std::string path;
  RelocateOutcome operator()() const {
    try {
      return {relocate_library(*db, path), {}};
    } catch (const Error& e) {
      return {std::nullopt, e.what()};
    }
  }
};

}  // namespace

boost::asio::awaitable<http::Response> request_library_relocate(AppState state, http::Request req) {
  const auto body = read_json_body<RelocateReq>(req);
  RelocateJob job{state.db, body.path};
  RelocateOutcome outcome;
  try {
    outcome = co_await run_blocking(std::move(job));
  } catch (const std::exception& e) {
    throw Error(std::string("relocate task panicked: ") + e.what());
  }
  if (!outcome.moved) throw Error(outcome.error);
  co_return respond_data(RelocateAnswer{to_valid_utf8(library_dir().string()), *outcome.moved});
}

}  // namespace varno
