#include "library/endpoints.h"

#include <filesystem>
#include <system_error>

#include "api/envelope.h"
#include "base/error.h"
#include "base/utf8.h"
#include "db/database.h"
#include "library/paths.h"
#include "library/records_json.h"
#include "runtime/known_architectures.h"

namespace fs = std::filesystem;

namespace varno {

void mark_runtime_support(std::vector<InstalledModel>& models) {
  for (auto& m : models) {
    m.needs_newer_runtime = m.architecture.has_value() && !is_runtime_known_architecture(*m.architecture);
  }
}

http::Response list_library(const AppState& state, const http::Request& /*req*/) {
  std::vector<InstalledModel> models = state.db->list_installed();
  mark_runtime_support(models);
  return respond_data(models);
}

http::Response get_library_dir(const AppState& /*state*/, const http::Request& /*req*/) {
  return respond_data(to_valid_utf8(library_dir().string()));
}

http::Response delete_installed_model(const AppState& state, const http::Request& req) {
  const std::string& id = req.param("id");
  auto model = state.db->get_installed(id);
  if (!model) throw Error("model not found: " + id);

  std::error_code ec;
  const fs::file_status st = fs::status(model->path, ec);  // follows links
  if (!ec && fs::exists(st)) {
    fs::remove(model->path, ec);
    if (ec) throw Error(ec.message());
  }
  state.db->delete_installed(id);
  return respond_ok_empty();
}

http::Response get_downloads(const AppState& state, const http::Request& /*req*/) {
  return respond_data(state.db->list_downloads());
}

}  // namespace varno
