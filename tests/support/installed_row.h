// Test support: the library row of a model file, as a test puts it in the database by hand (installed
// now, downloaded, nothing else known).
#pragma once

#include <filesystem>
#include <string>

#include "db/installed_model.h"

namespace varno::testing {

inline InstalledModel installed_row(std::string id, std::string model_id, std::string quant_label,
                                    const std::filesystem::path& path) {
  InstalledModel m;
  m.id = std::move(id);
  m.model_id = std::move(model_id);
  m.quant_label = std::move(quant_label);
  m.path = path.string();
  m.installed_at = now_utc();
  return m;
}

}  // namespace varno::testing
