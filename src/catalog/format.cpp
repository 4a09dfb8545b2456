// The catalog document's reader (field tables on the JSON core) and writer.
#include <exception>

#include "base/error.h"
#include "catalog/catalog.h"
#include "json/reader.h"
#include "json/writer.h"

namespace varno {

// Field tables in declared order: the order of the array form and of the writer's keys.
// clang-format off
const json::Record<Capabilities>& json_record(json::Type<Capabilities>) {
  // Built on the first call, which the language makes safe when threads race for it, and kept
  // until exit, so the returned reference stays valid; the other tables work the same way. All
  // three rows are defaulted, so a capabilities object may leave any of these keys out.
  static const json::Record<Capabilities> r("Capabilities", {
      json::defaulted<&Capabilities::tools>("tools"),
      json::defaulted<&Capabilities::reasoning>("reasoning"),
      json::defaulted<&Capabilities::vision>("vision"),
  });
  return r;
}

const json::Record<ArchBlock>& json_record(json::Type<ArchBlock>) {
  // These rows and the write_json overload for the same type are separate lists that must agree in
  // keys and order. write_discovered_cache writes through one and a later load reads through the
  // other, so a required key renamed in one list alone would give a cache that no longer reads.
  static const json::Record<ArchBlock> r("ArchBlock", {
      json::required<&ArchBlock::architecture>("architecture"),
      json::required<&ArchBlock::block_count>("blockCount"),
      json::required<&ArchBlock::head_count>("headCount"),
      json::required<&ArchBlock::head_count_kv>("headCountKv"),
      json::required<&ArchBlock::embedding_length>("embeddingLength"),
      json::required<&ArchBlock::context_length>("contextLength"),
      json::nullable<&ArchBlock::key_length>("keyLength"),
      json::nullable<&ArchBlock::value_length>("valueLength"),
      json::nullable<&ArchBlock::attention_type>("attentionType"),
      json::nullable<&ArchBlock::runtime_min_version>("runtimeMinVersion"),
  });
  return r;
}

const json::Record<Quant>& json_record(json::Type<Quant>) {
  static const json::Record<Quant> r("Quant", {
      json::required<&Quant::label>("label"),
      json::required<&Quant::bytes>("bytes"),
      json::required<&Quant::sha256>("sha256"),
      json::required<&Quant::source>("source"),
      json::required<&Quant::runtime_args>("runtimeArgs"),
  });
  return r;
}

const json::Record<CatalogEntry>& json_record(json::Type<CatalogEntry>) {
  // capabilities is required although the rows of its own table are defaulted: an entry must carry
  // the object, even an empty one.
  static const json::Record<CatalogEntry> r("CatalogEntry", {
      json::required<&CatalogEntry::id>("id"),
      json::required<&CatalogEntry::family>("family"),
      json::required<&CatalogEntry::params>("params"),
      json::required<&CatalogEntry::license>("license"),
      json::required<&CatalogEntry::capabilities>("capabilities"),
      json::required<&CatalogEntry::arch>("arch"),
      json::required<&CatalogEntry::quants>("quants"),
  });
  return r;
}

const json::Record<Catalog>& json_record(json::Type<Catalog>) {
  // schemaVersion must be present but is compared with nothing here: a version 2 document with
  // these same fields still reads, and parse_cache is what turns it away. verifiedSignature is
  // taken as the text has it; for the built-in document, verified_builtin sets it after the
  // signature check and the parse.
  static const json::Record<Catalog> r("Catalog", {
      json::required<&Catalog::schema_version>("schemaVersion"),
      json::required<&Catalog::revision>("revision"),
      json::required<&Catalog::generated_at>("generatedAt"),
      json::required<&Catalog::entries>("entries"),
      json::required<&Catalog::source>("source"),
      json::nullable<&Catalog::verified_signature>("verifiedSignature"),
  });
  return r;
}

// clang-format on

Catalog deserialize_catalog(std::string_view document) {
  // Only ReadError is translated; other exceptions, such as std::bad_alloc, pass through
  // unchanged. check_builtin catches Error alone, so the translation lets it keep a malformed
  // built-in document as an outcome instead of letting the exception out.
  try {
    return json::parse<Catalog>(document);
  } catch (const json::ReadError& e) {
    throw Error(e.what());
  }
}

void write_json(json::Writer& w, const Capabilities& c) {
  w.begin_object()
      .member("tools", c.tools)
      .member("reasoning", c.reasoning)
      .member("vision", c.vision)
      .end_object();
}

// The optional members are handed over without a test, so how an empty one appears in the text is
// the writer's decision, not this function's.
void write_json(json::Writer& w, const ArchBlock& a) {
  w.begin_object()
      .member("architecture", a.architecture)
      .member("blockCount", a.block_count)
      .member("headCount", a.head_count)
      .member("headCountKv", a.head_count_kv)
      .member("embeddingLength", a.embedding_length)
      .member("contextLength", a.context_length)
      .member("keyLength", a.key_length)
      .member("valueLength", a.value_length)
      .member("attentionType", a.attention_type)
      .member("runtimeMinVersion", a.runtime_min_version)
      .end_object();
}

void write_json(json::Writer& w, const Quant& q) {
  w.begin_object()
      .member("label", q.label)
      .member("bytes", q.bytes)
      .member("sha256", q.sha256)
      .member("source", q.source)
      .member("runtimeArgs", q.runtime_args)
      .end_object();
}

void write_json(json::Writer& w, const CatalogEntry& e) {
  w.begin_object()
      .member("id", e.id)
      .member("family", e.family)
      .member("params", e.params)
      .member("license", e.license)
      .member("capabilities", e.capabilities)
      .member("arch", e.arch)
      .member("quants", e.quants)
      .end_object();
}

// Writing entries brings in the overloads above: each entry nests its capabilities, arch and
// quants inside its own object.
void write_json(json::Writer& w, const Catalog& c) {
  w.begin_object()
      .member("schemaVersion", c.schema_version)
      .member("revision", c.revision)
      .member("generatedAt", c.generated_at)
      .member("entries", c.entries)
      .member("source", c.source)
      .member("verifiedSignature", c.verified_signature)
      .end_object();
}

// Works on the caller's string, so the caller decides how the buffer is allocated; the overload
// below uses this to reserve space first.
void serialize_catalog(const Catalog& catalog, const CatalogLayout& layout, std::string& out) {
  // An empty indent selects the compact form. The discovery cache passes two spaces and gets the
  // pretty form.
  if (layout.indent) {
    json::Writer w(out, *layout.indent);
    w.value(catalog);
  } else {
    json::Writer w(out);
    w.value(catalog);
  }
}

std::string serialize_catalog(const Catalog& catalog, const CatalogLayout& layout) {
  std::string out;
  // Starts with 16384 bytes to spare repeated regrowth; a longer document simply makes the string
  // grow.
  out.reserve(16 * 1024);
  serialize_catalog(catalog, layout, out);
  return out;
}

}  // namespace varno
