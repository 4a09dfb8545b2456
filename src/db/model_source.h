// Where an installed model came from: a finished download or a model adopted from the Ollama store.
// Stored in `installed_models.source` as its text. Plain values: safe to use from any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace varno {

enum class ModelSource : std::uint8_t {
  downloaded,
  adopted,
};

// "downloaded" or "adopted".
std::string_view model_source_text(ModelSource source);

// Exactly "adopted" is adopted; every other text reads as downloaded.
ModelSource model_source_from_text(std::string_view text);

}  // namespace varno
