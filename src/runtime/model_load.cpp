/*
 * Builds launch settings in a fixed order, each refusal thrown as an Error: the installed row, the
 * architecture, the fit, then the catalog's minimum version. Fit and catalog are best effort: when
 * either cannot be had, the launch goes on with defaults, while a definite negative answer stops
 * it. The catalog comes last because it only adds a version check and extra arguments to settings
 * that are already complete.
 */
#include "runtime/model_load.h"

#include <fmt/format.h>

#include "base/error.h"
#include "catalog/store.h"
#include "db/database.h"
#include "fit/local_fit.h"
#include "fit/machine_figures.h"
#include "gguf/gguf.h"
#include "runtime/known_architectures.h"
#include "runtime/runtime_version.h"
#include "runtime/server_layers.h"

namespace varno {
namespace {

// Turns a catalog that fails to load into an empty result, so the launch loses its version check
// and extra arguments but still happens.
std::optional<Catalog> catalog_or_none() {
  try {
    return load_catalog();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void check_runtime_version(const std::string& model_id, const std::string& minimum) {
  const auto current = runtime_version();
  if (!current) {
    throw Error(fmt::format(
        "'{}' declares runtimeMinVersion {} but the bundled runtime version is unknown — refusing to launch "
        "(set VARNO_RUNTIME_VERSION)",
        model_id, minimum));
  }
  // Refuses only when both strings yield a number: "b4567" against a minimum of "b4600" compares
  // 4567 < 4600 and throws. If either has no digits or overflows, the launch is let through.
  const auto have = parse_version_digits(*current);
  const auto need = parse_version_digits(minimum);
  if (have && need && *have < *need) {
    throw Error(
        fmt::format("'{}' needs llama.cpp runtime >= {} but the bundled runtime is {} — needs newer "
                    "runtime (RUN-1)",
                    model_id, minimum, *current));
  }
}

}  // namespace

LaunchSettings prepare_model_load(Database& db, const std::string& installed_id, const FitQuery& query,
                                  const std::optional<MachineFigures>& machine) {
  const auto installed = db.get_installed(installed_id);
  if (!installed) throw Error("installed model not found");

  LaunchSettings s;
  s.model_path = installed->path;
  s.model_id = installed->model_id;
  s.quant_label = installed->quant_label;
  s.context_length = query.effective_context_length(kDefaultLocalContextLength);
  s.kv_type_bytes = query.effective_kv_type_bytes();

  // Only a name that was read and is not known refuses; when no architecture is returned, loading
  // continues.
  if (const auto arch = gguf_read_architecture(installed->path);
      arch && !is_runtime_known_architecture(*arch)) {
    throw Error(fmt::format(
        "architecture '{}' needs a newer llama.cpp runtime than the bundled one (OLL-6) — not launching",
        *arch));
  }

  std::optional<LocalModel> model;
  MachineFigures figures;
  // Assigned last in the try block, so a verdict that is present means model and figures are
  // filled too; the layer mapping below relies on that when it dereferences model.
  std::optional<FitVerdict> verdict;
  try {
    model = read_local_model(s.model_path);
    figures = machine ? *machine : gather_machine_figures();
    verdict = estimate_fit(s.model_id, s.quant_label, model->weights_bytes, model->per_block_bytes,
                           model->geometry, s.context_length, s.kv_type_bytes, figures);
  } catch (const std::exception&) {
    verdict.reset();
  }
  if (!verdict) {
    s.n_gpu_layers = kAllLayersOnGpu;
  } else if (verdict->verdict == FitVerdictKind::exceeds_machine) {
    throw Error(fmt::format("'{}' exceeds this machine's VRAM + RAM at ctx {} — not launching. {}",
                            s.model_id, s.context_length, verdict->explainability));
  } else {
    // The fit counts blocks, the server its layers with the output layer: one mapping between them.
    const ServerLayers layers = server_layers(*verdict, *model, figures);
    s.n_gpu_layers = layers.gpu_layers;
    s.output_on_processor = layers.output_on_processor;
  }

  const auto catalog = catalog_or_none();
  if (!catalog) return s;
  for (const auto& entry : catalog->entries) {
    if (entry.id != s.model_id) continue;
    // Checked before the quants, so the minimum applies even when this quant label is not listed.
    if (entry.arch.runtime_min_version) check_runtime_version(s.model_id, *entry.arch.runtime_min_version);
    for (const auto& quant : entry.quants) {
      if (quant.label == s.quant_label) {
        s.runtime_args = quant.runtime_args;
        break;
      }
    }
    break;
  }
  return s;
}

}  // namespace varno
