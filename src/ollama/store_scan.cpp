/*
 * Turns the manifests of a local Ollama store into a list of model entries. A scan locates the
 * store root, collects the files below the default registry's manifest folder, takes one model
 * layer from each, checks its digest and maps it to a path in the blob folder, from which the
 * architecture is read. A manifest that fails before that path is settled is skipped silently;
 * afterwards an entry is produced even when the blob is missing, with the reason recorded in it.
 */
#include "ollama/store_scan.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <system_error>

#include "base/paths.h"
#include "base/utf8.h"
#include "gguf/gguf.h"
#include "json/reader.h"
#include "library/paths.h"
#include "platform/contained_path.h"
#include "platform/volume.h"
#include "runtime/known_architectures.h"

namespace fs = std::filesystem;

namespace varno {
namespace {

constexpr std::string_view kModelMediaType = "application/vnd.ollama.image.model";
constexpr std::string_view kDefaultRegistry = "registry.ollama.ai";
constexpr std::string_view kDigestPrefix = "sha256:";
constexpr unsigned kManifestDepth = 8;

// A dangling link or a failed lookup counts as absent: the status call follows links and reports
// errors through `ec` instead of throwing.
bool exists_following_links(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  return !ec && fs::exists(st);
}

// An empty file gives an empty string, not nullopt: copying no characters sets a fail bit on
// `out`, while only `in` is checked.
std::optional<std::string> read_text_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

// The manifest's model layer: its raw digest text and its size (0 unless a non-negative integer).
struct ModelLayer {
  std::string digest;
  std::uint64_t size = 0;
};

// The first layer with the model media type and a non-empty text digest wins; malformed layers
// before it are stepped over rather than spoiling the manifest.
std::optional<ModelLayer> model_layer(const std::string& text) {
  // One document; white space may follow it, anything else makes the parse fail.
  const nlohmann::json doc = json::parse_foreign(text);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto layers = doc.find("layers");
  if (layers == doc.end() || !layers->is_array()) return std::nullopt;
  for (const auto& layer : *layers) {
    if (!layer.is_object()) continue;
    const auto media = layer.find("mediaType");
    if (media == layer.end() || !media->is_string() ||
        media->get_ref<const std::string&>() != kModelMediaType)
      continue;
    const auto digest = layer.find("digest");
    if (digest == layer.end() || !digest->is_string() || digest->get_ref<const std::string&>().empty())
      continue;
    ModelLayer out;
    out.digest = digest->get<std::string>();
    const auto size = layer.find("size");
    if (size != layer.end()) {
      // The JSON library keeps signed and unsigned integers apart, so both are tried; a negative,
      // fractional or text size leaves 0 and the layer still counts.
      if (size->is_number_unsigned()) {
        out.size = size->get<std::uint64_t>();
      } else if (size->is_number_integer() && size->get<std::int64_t>() >= 0) {
        out.size = static_cast<std::uint64_t>(size->get<std::int64_t>());
      }
    }
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> read_architecture(const fs::path& blob) {
  if (!exists_following_links(blob)) return std::nullopt;
  return gguf_read_architecture(blob);  // not a GGUF file, or unreadable: no architecture
}

// A volume that cannot be determined counts as different, so the scan then announces a copy.
bool on_same_volume(const fs::path& a, const fs::path& b) {
  try {
    return platform::same_volume(a, b);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::optional<fs::path> ollama_store_root() {
  if (const char* env = std::getenv("OLLAMA_MODELS")) {
    const std::string_view text(env);
    if (is_valid_utf8(text) && exists_following_links(fs::path(text))) return fs::path(text);
  }
  const fs::path profile = profile_dir();
  if (profile.empty()) return std::nullopt;
  // Returned without checking that it exists; the scan makes that check on the manifest folder.
  return profile / ".ollama" / "models";
}

// One pass from left to right: "sha256:sha256:ab" gives "ab". Joined pieces are not searched
// again, so "shasha256:256:" gives "sha256:".
std::string strip_sha256_prefix(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t hit = text.find(kDigestPrefix, pos);
    if (hit == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, hit - pos));
    pos = hit + kDigestPrefix.size();
  }
  return out;
}

bool is_sha256_hex(std::string_view digest) {
  if (digest.size() != 64) return false;
  for (const char c : digest) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::vector<OllamaModel> scan_ollama_store_at(const fs::path& root, const fs::path& library_probe) {
  std::vector<OllamaModel> models;
  const fs::path manifests = root / "manifests" / kDefaultRegistry;
  if (!exists_following_links(manifests)) return models;
  const fs::path blobs = root / "blobs";

  std::vector<fs::path> files;
  collect_files(manifests, kManifestDepth, files);
  std::set<std::string> listed;

  for (const fs::path& file : files) {
    // The last two path parts identify the model: a manifest at library/llama3/8b gives the name
    // "llama3" and the tag "8b".
    const std::string tag = file.filename().string();
    if (tag.empty() || !is_valid_utf8(tag)) continue;
    std::string name = file.parent_path().filename().string();
    if (name.empty() || !is_valid_utf8(name)) name = "unknown";

    const auto text = read_text_file(file);
    if (!text || !is_valid_utf8(*text)) continue;
    const auto layer = model_layer(*text);
    if (!layer) continue;

    // The digest becomes part of a file name: only the exact digest form may get that far.
    const std::string_view raw = layer->digest;
    // The prefix test must come first, because substr throws when the text is shorter than the
    // seven characters skipped. A digest that passes is 71 characters long.
    if (!raw.starts_with(kDigestPrefix) || !is_sha256_hex(raw.substr(kDigestPrefix.size()))) continue;
    std::string digest = strip_sha256_prefix(raw);
    if (!listed.insert(digest).second) continue;

    // Links are resolved here when the blob folder exists, so a blob that is a link leading out of
    // it yields no entry.
    const auto blob = platform::path_inside(blobs, "sha256-" + digest);
    if (!blob) continue;

    OllamaModel m;
    m.name = std::move(name);
    m.tag = tag;
    m.digest = std::move(digest);
    m.size_bytes = layer->size;
    m.blob_path = to_valid_utf8(blob->string());
    m.same_volume_as_library = on_same_volume(*blob, library_probe);
    const bool blob_exists = exists_following_links(*blob);
    m.architecture = read_architecture(*blob);
    // An unreadable architecture counts as known, so it never asks for a newer runtime.
    const bool known = !m.architecture || is_runtime_known_architecture(*m.architecture);
    m.needs_newer_runtime = m.architecture.has_value() && !known;

    // The first matching case supplies the only reason. A blob on another volume with an unknown
    // architecture mentions just the copy, while `needs_newer_runtime` still carries the other
    // fact.
    if (!blob_exists) {
      m.adoptable = false;
      m.adopt_reason = "blob not found on disk";
    } else if (!m.same_volume_as_library) {
      m.adoptable = true;
      m.adopt_reason = "on a different volume \u2014 adopting will copy the blob (disk pre-flight applies)";
    } else if (known) {
      m.adoptable = true;
    } else {
      m.adoptable = true;
      // Dereferencing is valid here because `known` is false only when an architecture was read.
      m.adopt_reason =
          "adoptable, but architecture '" + *m.architecture + "' needs a newer llama.cpp runtime to load";
    }
    models.push_back(std::move(m));
  }
  return models;
}

std::vector<OllamaModel> scan_ollama_store(const fs::path& library_probe) {
  const auto root = ollama_store_root();
  if (!root) return {};
  return scan_ollama_store_at(*root, library_probe);
}

}  // namespace varno
