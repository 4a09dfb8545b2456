/*
 * Turns one scanned model into the JSON object that the model list sends to clients.
 */
#include "ollama/ollama_model.h"

namespace varno {

void write_json(json::Writer& w, const OllamaModel& m) {
  // The keys are spelled out by hand, so a new field of `OllamaModel` stays out of the output
  // until it is added here.
  w.begin_object()
      .member("name", m.name)
      .member("tag", m.tag)
      .member("digest", m.digest)
      .member("sizeBytes", m.size_bytes)
      .member("blobPath", m.blob_path)
      .member("architecture", m.architecture)
      .member("families", m.families)
      .member("parameterSize", m.parameter_size)
      .member("quantization", m.quantization)
      .member("sameVolumeAsLibrary", m.same_volume_as_library)
      .member("adoptable", m.adoptable)
      .member("adoptReason", m.adopt_reason)
      .member("needsNewerRuntime", m.needs_newer_runtime)
      .end_object();
}

}  // namespace varno
