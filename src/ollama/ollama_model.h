// One model file (blob) of the local Ollama store as the store scan reports it, and its JSON form
// (keys in declared order, absent values as null). A plain value; the writer is pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/writer.h"

namespace varno {

struct OllamaModel {
  std::string name;    // the folder holding the manifest
  std::string tag;     // the manifest's file name
  std::string digest;  // the model layer's digest without "sha256:"
  std::uint64_t size_bytes = 0;
  std::string blob_path;
  std::optional<std::string> architecture;
  std::vector<std::string> families;          // always empty
  std::optional<std::string> parameter_size;  // always absent
  std::optional<std::string> quantization;    // always absent
  bool same_volume_as_library = false;
  bool adoptable = false;
  std::optional<std::string> adopt_reason;
  bool needs_newer_runtime = false;
};

// name, tag, digest, sizeBytes, blobPath, architecture, families, parameterSize, quantization,
// sameVolumeAsLibrary, adoptable, adoptReason, needsNewerRuntime.
void write_json(json::Writer& w, const OllamaModel& m);

}  // namespace varno
