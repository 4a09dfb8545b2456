// Feeds arbitrary bytes to nlohmann's parser (any depth: it parses and destroys without recursing),
// then to the writer, to `parse_foreign` and to the reader of model output. The writer must take a value
// of any depth, its text must read back as the same value, and `parse_foreign` must give nlohmann's value
// exactly when the text nests fewer than 128 levels, else a discarded one. The reader of model output
// must give nlohmann's value for every text nlohmann takes, and leave nothing to mend in what it mended.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "json/model_output.h"
#include "json/reader.h"
#include "json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace varno;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool shallow = json::nests_within_limit(text);
  const nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  const nlohmann::json foreign = json::parse_foreign(text);
  if (!shallow && !foreign.is_discarded()) std::abort();
  // Comparing recurses: only shallow values are compared.
  if (shallow &&
      (foreign.is_discarded() != value.is_discarded() || (!value.is_discarded() && foreign != value)))
    std::abort();
  if (const auto mended = json::mend_lone_surrogates(text); mended && json::mend_lone_surrogates(*mended)) {
    std::abort();
  }
  if (value.is_discarded()) return 0;
  const nlohmann::json model = json::parse_model_output(text, json::Nesting::kAny);
  // Comparing recurses: only shallow values are compared.
  if (model.is_discarded() || (shallow && model != value)) std::abort();

  const std::string written = json::to_json(value);
  // The text has the value's depth; it reads back, and writing what was read gives the same text.
  if (json::nests_within_limit(written) != shallow) std::abort();
  const nlohmann::json again = nlohmann::json::parse(written, nullptr, false);
  if (again.is_discarded() || json::to_json(again) != written) std::abort();
  if (!shallow) return 0;
  // The pretty form indents by depth (text quadratic in it): shallow values only.
  std::string pretty;
  json::Writer(pretty, "  ").value(value);
  const nlohmann::json again_pretty = nlohmann::json::parse(pretty, nullptr, false);
  if (again_pretty.is_discarded() || json::to_json(again_pretty) != written) std::abort();
  if (again != value) std::abort();
  return 0;
}
