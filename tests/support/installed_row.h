// Test support: the library row of a model file, as a test puts it in the database by hand (installed
// now, downloaded, nothing else known), and a small model file installed that way.
#pragma once

#include <filesystem>
#include <string>

#include "db/database.h"
#include "db/installed_model.h"
#include "support/gguf_writer.h"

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

// The row `id` of `model_id`'s Q4_K_M at `models`/`id`.gguf, there written by write_small_model(arch,
// huge) unless `write` is false (a row whose file is gone); the file's path.
inline std::filesystem::path install_small_model(Database& db, const std::filesystem::path& models,
                                                 const std::string& id, const std::string& model_id,
                                                 const std::string& arch, bool huge = false,
                                                 bool write = true) {
  const auto path = models / (id + ".gguf");
  std::filesystem::create_directories(models);
  if (write) write_small_model(path, arch, huge);
  db.upsert_installed(installed_row(id, model_id, "Q4_K_M", path));
  return path;
}

}  // namespace varno::testing
