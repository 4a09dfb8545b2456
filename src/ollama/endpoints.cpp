#include "ollama/endpoints.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <system_error>

#include "api/body_reader.h"
#include "api/envelope.h"
#include "base/error.h"
#include "base/runtime.h"
#include "base/time.h"
#include "base/uuid.h"
#include "db/database.h"
#include "library/paths.h"
#include "library/records_json.h"
#include "ollama/adoption.h"
#include "ollama/store_scan.h"

namespace fs = std::filesystem;

namespace varno {

using json::defaulted;
using json::required;

const json::Record<OllamaAdoptReq>& json_record(json::Type<OllamaAdoptReq>) {
  using B = OllamaAdoptReq;
  static const json::Record<B> r{
      "OllamaAdoptReq", {required<&B::name>("name"), required<&B::tag>("tag"), defaulted<&B::mode>("mode")}};
  return r;
}

namespace {

std::vector<OllamaModel> scan_for_library() {
  return scan_ollama_store(fs::path(model_file_path("probe", "probe")));
}

// The adoption job's result: the target path, or the refusal's text. Anything else that escapes the
// job reaches the handler as an exception.
struct AdoptOutcome {
  std::optional<std::string> path;
  std::string error;
};

// The chosen model and the job's inputs.
struct AdoptionPlan {
  AdoptionInputs inputs;
  OllamaModel model;
};

struct AdoptJob {
  std::shared_ptr<const AdoptionPlan> plan;
  AdoptOutcome operator()() const {
    try {
      return {adopt_ollama_blob(plan->inputs), {}};
    } catch (const Error& e) {
      return {std::nullopt, e.what()};
    }
  }
};

// Throws the refusals that come before any file work.
std::shared_ptr<const AdoptionPlan> plan_adoption(const OllamaAdoptReq& body) {
  const fs::path library = library_dir();
  {
    std::error_code ignored;
    fs::create_directories(library, ignored);
  }

  std::vector<OllamaModel> models = scan_for_library();
  auto model = std::find_if(models.begin(), models.end(),
                            [&](const OllamaModel& m) { return m.name == body.name && m.tag == body.tag; });
  if (model == models.end()) throw Error("no matching Ollama model found for that name:tag");

  const bool copy_allowed = body.mode.has_value() && *body.mode == "copy";
  if (!model->same_volume_as_library && !copy_allowed) {
    throw Error(fmt::format(
        "cross-volume: the Ollama store for {}:{} is on a different drive than the library. Choose to copy "
        "the blob into the library (~{} bytes, disk pre-flight applies) by re-sending with mode=\"copy\", or "
        "relocate the library onto the Ollama volume (OLL-4).",
        model->name, model->tag, model->size_bytes));
  }
  auto plan = std::make_shared<AdoptionPlan>();
  plan->inputs =
      AdoptionInputs{fs::path(model->blob_path),    library, model->name, model->tag, model->digest,
                     !model->same_volume_as_library};
  plan->model = std::move(*model);
  return plan;
}

// Writes the installed row of a finished job and answers it; throws the job's failure.
http::Response record_adoption(Database& db, const AdoptionPlan& plan, const AdoptOutcome& outcome) {
  if (!outcome.path) throw Error(outcome.error);
  const OllamaModel& model = plan.model;
  InstalledModel row;
  row.id = new_uuid_v4();
  row.model_id = fmt::format("{}:{}", model.name, model.tag);
  row.quant_label = model.quantization.value_or("unknown");
  row.path = *outcome.path;
  row.bytes = model.size_bytes;
  row.sha256 = model.digest;
  row.source = ModelSource::adopted;
  row.installed_at = now_utc();
  row.ollama_tag = row.model_id;
  row.ollama_digest = model.digest;
  row.architecture = model.architecture;
  row.needs_newer_runtime = model.needs_newer_runtime;
  db.upsert_installed(row);
  return respond_data(row);
}

}  // namespace

http::Response list_ollama_models(const AppState& /*state*/, const http::Request& /*req*/) {
  return respond_data(scan_for_library());
}

// The coroutine itself stays thin: the work before and after the job lives in plain functions (GCC 12
// also reports a false mismatched-new-delete on larger coroutine frames here).
boost::asio::awaitable<http::Response> adopt_ollama_model(AppState state, http::Request req) {
  auto plan = plan_adoption(read_json_body<OllamaAdoptReq>(req));
  AdoptJob job{plan};
  AdoptOutcome outcome;
  try {
    outcome = co_await run_blocking(std::move(job));
  } catch (const std::exception& e) {
    throw Error(std::string("adoption task panicked: ") + e.what());
  }
  co_return record_adoption(*state.db, *plan, outcome);
}

}  // namespace varno
