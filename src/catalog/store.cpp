#include "catalog/store.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "base/paths.h"
#include "catalog/builtin_data.h"
#include "catalog/signature.h"
#include "platform/fs.h"

namespace varno {
namespace {

std::string_view view(const unsigned char* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// What one cache text gives: the catalog, or nothing (not a catalog, or `unsupported`: another schema
// version).
struct CacheParse {
  std::string bytes;
  std::shared_ptr<const Catalog> catalog;
  bool unsupported = false;
};

CacheParse parse_cache(std::string bytes) {
  CacheParse parse;
  std::optional<Catalog> cache;
  try {
    cache = deserialize_catalog(bytes);
  } catch (const std::exception&) {
    // a half-written or foreign file is ignored without a word
  }
  if (cache && cache->schema_version != 1) {
    parse.unsupported = true;
  } else if (cache) {
    parse.catalog = std::make_shared<const Catalog>(std::move(*cache));
  }
  parse.bytes = std::move(bytes);
  return parse;
}

// The file is read on every call; its parse is a pure function of its bytes, so the parse of the last
// text read is kept with that text and serves a text equal to it byte for byte.
Mutex last_parse_mu;
std::shared_ptr<const CacheParse> last_parse VARNO_GUARDED_BY(last_parse_mu);

// The cache when it reads and has the one supported schema version.
std::shared_ptr<const Catalog> cache_candidate() {
  std::shared_ptr<const CacheParse> parse;
  {
    MutexLock lock(last_parse_mu);
    parse = last_parse;
  }
  // Sized for the last text (the file mostly has not changed): one read takes it and finds the end.
  std::optional<std::string> bytes = platform::read_whole_file(
      discovered_cache_path(), static_cast<std::size_t>(-1),
      parse ? std::optional<std::size_t>(parse->bytes.size()) : std::nullopt);
  if (!bytes) return nullptr;
  if (parse && parse->bytes != *bytes) parse.reset();
  if (!parse) {
    parse = std::make_shared<const CacheParse>(parse_cache(std::move(*bytes)));
    MutexLock lock(last_parse_mu);
    last_parse = parse;
  }
  if (parse->unsupported) logger("varno::catalog")->warn(kCacheSchemaWarning);
  return parse->catalog;
}

// The built-in document after its signature check; throws varno::Error when it fails either step.
Catalog verified_builtin(const BuiltinCatalog& builtin) {
  switch (verify_ed25519(builtin.document, builtin.signature, builtin.public_key)) {
    case SignatureCheck::valid:
      break;
    case SignatureCheck::invalid:
      throw Error(std::string(kSignatureRefused));
    case SignatureCheck::bad_key:
      // Only a broken build gets here: the key is checked when it is compiled in.
      std::fputs("valid pubkey\n", stderr);
      std::abort();
  }
  Catalog catalog = deserialize_catalog(builtin.document);
  catalog.verified_signature = "verified";
  return catalog;
}

bool is_compiled_in(const BuiltinCatalog& builtin) {
  using namespace builtin_data;
  return builtin.document.data() == reinterpret_cast<const char*>(kCatalogDocument) &&
         builtin.document.size() == kCatalogDocumentSize &&
         builtin.signature.data() == reinterpret_cast<const char*>(kCatalogSignature) &&
         builtin.signature.size() == kCatalogSignatureSize &&
         builtin.public_key.data() == reinterpret_cast<const char*>(kCatalogPublicKey) &&
         builtin.public_key.size() == kCatalogPublicKeySize;
}

// The outcome of checking and reading a built-in pair: the catalog, or the error it failed with.
struct BuiltinOutcome {
  std::shared_ptr<const Catalog> catalog;
  std::optional<Error> error;
};

BuiltinOutcome check_builtin(const BuiltinCatalog& builtin) {
  try {
    return {std::make_shared<const Catalog>(verified_builtin(builtin)), std::nullopt};
  } catch (const Error& e) {
    return {nullptr, e};
  }
}

// The compiled-in bytes are part of the program image and never change while it runs, so their check
// and parse run once per process; any other pair is checked on every call.
BuiltinOutcome builtin_outcome(const BuiltinCatalog& builtin) {
  if (!is_compiled_in(builtin)) return check_builtin(builtin);
  static const BuiltinOutcome once = check_builtin(builtin);
  return once;
}

}  // namespace

BuiltinCatalog builtin_catalog() {
  using namespace builtin_data;
  return {view(kCatalogDocument, kCatalogDocumentSize), view(kCatalogSignature, kCatalogSignatureSize),
          view(kCatalogPublicKey, kCatalogPublicKeySize)};
}

Catalog load_catalog() {
  return load_catalog(builtin_catalog());
}

Catalog load_catalog(const BuiltinCatalog& builtin) {
  return *load_shared_catalog(builtin);
}

std::shared_ptr<const Catalog> load_shared_catalog() {
  return load_shared_catalog(builtin_catalog());
}

std::shared_ptr<const Catalog> load_shared_catalog(const BuiltinCatalog& builtin) {
  std::shared_ptr<const Catalog> cache = cache_candidate();
  BuiltinOutcome bundled = builtin_outcome(builtin);
  if (!cache) {
    if (bundled.error) throw *bundled.error;
    return bundled.catalog;
  }
  if (!bundled.catalog || cache->revision >= bundled.catalog->revision) return cache;
  return bundled.catalog;
}

std::filesystem::path catalog_cache_dir() {
  return data_dir() / "catalog";
}

std::filesystem::path discovered_cache_path() {
  return catalog_cache_dir() / "discovered.json";
}

void write_discovered_cache(const Catalog& catalog) {
  const std::filesystem::path dir = catalog_cache_dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw Error(ec.message());
  std::string text = serialize_catalog(catalog, CatalogLayout::pretty("  "));
  platform::write_file_atomically(discovered_cache_path(), text);
}

}  // namespace varno
