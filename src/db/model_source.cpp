/*
 * Maps a model's source to its stored text and back, with downloaded as the fallback both ways.
 */
#include "db/model_source.h"

namespace varno {

std::string_view model_source_text(ModelSource source) {
  return source == ModelSource::adopted ? "adopted" : "downloaded";
}

ModelSource model_source_from_text(std::string_view text) {
  return text == "adopted" ? ModelSource::adopted : ModelSource::downloaded;
}

}  // namespace varno
