// The model catalog as plain values: a `Catalog` of `CatalogEntry` models, each with its
// `Capabilities`, `ArchBlock` and `Quant` files, and the one reader and writer of its JSON document.
// Every record owns what it holds; nothing is shared or points back. Values are used by one thread at a
// time; the reader and writer are pure functions, safe to call from any thread at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"

namespace varno {

namespace json {
class Writer;
}

// The three capability flags of a model; an absent flag reads as false.
struct Capabilities {
  bool tools = false;
  bool reasoning = false;
  bool vision = false;

  bool operator==(const Capabilities&) const = default;
};

// A model's architecture numbers, as read from a GGUF header.
struct ArchBlock {
  std::string architecture;  // "llama", "qwen2", "gemma2", ...
  std::uint32_t block_count = 0;
  std::uint32_t head_count = 0;
  std::uint32_t head_count_kv = 0;
  std::uint32_t embedding_length = 0;
  std::uint32_t context_length = 0;
  std::optional<std::uint32_t> key_length;
  std::optional<std::uint32_t> value_length;
  std::optional<std::string> attention_type;
  std::optional<std::string> runtime_min_version;  // lowest inference-server version that loads it

  bool operator==(const ArchBlock&) const = default;
};

// One downloadable model file. An empty `sha256` means the file is not pinned yet.
struct Quant {
  std::string label;  // "Q4_K_M", "Q8_0", ...
  std::uint64_t bytes = 0;
  std::string sha256;  // 64 lower-case hex digits when pinned
  std::string source;  // download URL
  std::vector<std::string> runtime_args;

  bool operator==(const Quant&) const = default;
};

// One model of the catalog; `id` is the `modelId` the rest of the program refers to.
struct CatalogEntry {
  std::string id;
  std::string family;
  std::string params;  // parameter count as a label: "1B", "26B"
  std::string license;
  Capabilities capabilities;
  ArchBlock arch;
  std::vector<Quant> quants;

  bool operator==(const CatalogEntry&) const = default;
};

// The catalog document. A larger `revision` is newer.
struct Catalog {
  std::uint32_t schema_version = 1;
  std::uint64_t revision = 0;
  Timestamp generated_at{};
  std::vector<CatalogEntry> entries;
  std::string source;  // "generated", "huggingface" or "empty"
  std::optional<std::string> verified_signature;

  bool operator==(const Catalog&) const = default;
};

// How `serialize_catalog` lays the text out: compact (no white space at all), or pretty with `indent`
// repeated per depth, LF line ends and no line end after the final "}".
struct CatalogLayout {
  std::optional<std::string> indent;

  static CatalogLayout compact() { return {}; }
  static CatalogLayout pretty(std::string indent = "  ") { return {std::move(indent)}; }
};

// Reads a whole catalog document (object or array form at every level, any key order, unknown keys
// skipped). Throws varno::Error whose text is the JSON reader's, ending "at line L column C".
Catalog deserialize_catalog(std::string_view document);

// Appends the document text to `out`: every field in declared order, absent values as null. Never fails.
void serialize_catalog(const Catalog& catalog, const CatalogLayout& layout, std::string& out);
std::string serialize_catalog(const Catalog& catalog, const CatalogLayout& layout = CatalogLayout::pretty());

// The records for the JSON writer's dispatch (compact or pretty, as the writer is set up), so that a
// `Catalog` can be the `data` of an answer.
void write_json(json::Writer& w, const Capabilities& c);
void write_json(json::Writer& w, const ArchBlock& a);
void write_json(json::Writer& w, const Quant& q);
void write_json(json::Writer& w, const CatalogEntry& e);
void write_json(json::Writer& w, const Catalog& c);

}  // namespace varno
