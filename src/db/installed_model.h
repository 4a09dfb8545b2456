// One row of `installed_models`: a model file in the library, plus the computed flag
// `needs_newer_runtime`, which every read sets false and the library listing fills in.
// A plain value; its JSON form belongs to the library subsystem.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/time.h"
#include "db/model_source.h"

namespace varno {

struct InstalledModel {
  std::string id;
  std::string model_id;
  std::string quant_label;
  std::string path;  // the model file; unique over the table
  std::uint64_t bytes = 0;
  std::string sha256;
  ModelSource source = ModelSource::downloaded;
  Timestamp installed_at{};
  std::optional<std::string> ollama_tag;
  std::optional<std::string> ollama_digest;
  std::optional<std::string> architecture;  // the GGUF architecture name
  bool needs_newer_runtime = false;         // not stored

  bool operator==(const InstalledModel&) const = default;
};

}  // namespace varno
