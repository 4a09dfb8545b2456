// Test support: a small Ollama store on disk (manifests of the default registry, blobs named by
// digest) built inside a temporary folder. Header-only; one store per test, not thread-safe.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/bytes.h"
#include "support/gguf_writer.h"
#include "support/temp_home.h"

namespace varno::testing {

// A GGUF header whose general.architecture is `arch`.
inline std::string gguf_with_arch(const std::string& arch) {
  return GgufWriter().kv("general.architecture", gguf_string(arch)).bytes();
}

class TestStore {
 public:
  explicit TestStore(std::filesystem::path root) : root_(std::move(root)) {
    std::filesystem::create_directories(manifests());
    std::filesystem::create_directories(root_ / "blobs");
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path manifests() const { return root_ / "manifests" / "registry.ollama.ai"; }

  // Writes `content` as a blob and returns its digest (64 lower-case hex digits).
  std::string blob(const std::string& content) {
    const std::string digest = digest_of(content);
    write_file(blob_path(digest), content);
    return digest;
  }
  std::filesystem::path blob_path(const std::string& hex) const {
    return root_ / "blobs" / ("sha256-" + hex);
  }

  // A manifest at manifests()/library/<name>/<tag> whose model layer has `digest` (written as given) and
  // `size` (a JSON value; null leaves the member out).
  void manifest(const std::string& name, const std::string& tag, const std::string& digest,
                const nlohmann::json& size = 0) {
    nlohmann::json layer{{"mediaType", "application/vnd.ollama.image.model"}, {"digest", digest}};
    if (!size.is_null()) layer["size"] = size;
    nlohmann::json other{{"mediaType", "application/vnd.ollama.image.template"},
                         {"digest", "sha256:" + std::string(64, '0')}};
    nlohmann::json doc = nlohmann::json::object();
    doc["schemaVersion"] = 2;
    doc["layers"] = nlohmann::json::array({other, layer});
    raw_manifest("library/" + name + "/" + tag, doc.dump());
  }
  void raw_manifest(const std::string& relative, const std::string& text) {
    write_file(manifests() / relative, text);
  }

 private:
  std::filesystem::path root_;
};

}  // namespace varno::testing
