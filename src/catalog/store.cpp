#include "catalog/store.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/paths.h"
#include "base/thread_annotations.h"
#include "catalog/builtin_data.h"
#include "catalog/signature.h"
#include "platform/atomic_write.h"
#include "platform/file_io.h"
#include "platform/os_error.h"
#include "platform/path_watch.h"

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

// The cache between loads. Its parse is a pure function of its bytes, so the parse of the last text
// read is kept with that text and serves a text equal to it byte for byte. While a watch on the path
// (platform::PathWatch) has seen nothing that could change the file, what the read after the watch
// began gave is still what the file gives, and a load takes it without reading; any event, and any
// load while no watch holds, reads the file.
struct CacheState {
  std::shared_ptr<const CacheParse> last_parse;
  std::string path;  // the path the watch was armed for
  platform::PathWatch watch;
  std::uint64_t arms = 0;                     // counts the arms: a read is kept only for the one it followed
  bool watched = false;                       // `current` is what the file gives
  std::shared_ptr<const CacheParse> current;  // null: the file could not be read
  std::chrono::steady_clock::time_point retry_at;  // after a watch failed, reads alone until then
  // Whether the path was read once. The first load of a path only reads: watching a folder costs the
  // kernel a walk over everything it has cached of that folder's entries (15 ms for a busy /tmp), which
  // a process that loads the catalog once, or its start, should not pay.
  bool read_before = false;
};
// A path that cannot be watched is tried again this long after (reads serve meanwhile).
constexpr std::chrono::seconds kWatchRetry{1};

Mutex cache_mu;
CacheState cache_state VARNO_GUARDED_BY(cache_mu);

// discovered_cache_path() as it stands now. It follows the data folder, which follows $HOME when set
// (the tests move it, the program never does), so it is built again only when $HOME is not the text it
// was last built for, or unset (the password database then tells).
const std::filesystem::path& cache_path_now() {
  thread_local std::string built_for;
  thread_local std::filesystem::path path;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0' || path.empty() || built_for != home) {
    path = discovered_cache_path();
    built_for = home != nullptr ? home : "";
  }
  return path;
}

// Whether something is at `path` (or it cannot be told), asked without a descriptor.
bool cache_file_present(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

// What the file gives now: its parse, or null when it cannot be read. Throws varno::Error when the
// file is there but the system refused a descriptor to read it.
std::shared_ptr<const CacheParse> cache_parse() {
  const std::filesystem::path& path = cache_path_now();
  std::shared_ptr<const CacheParse> parse;
  std::uint64_t arm = 0;  // the watch this read follows; 0 for none
  {
    MutexLock lock(cache_mu);
    CacheState& s = cache_state;
    if (s.watched && s.path == path.native() && s.watch.unchanged()) return s.current;
    s.watched = false;
    parse = s.last_parse;
    const auto now = std::chrono::steady_clock::now();
    if (s.path != path.native()) {
      s.path = path.native();
      s.read_before = false;
    }
    if (!s.read_before) {
      s.read_before = true;
    } else if (now >= s.retry_at) {
      if (s.watch.arm(path)) {
        arm = ++s.arms;
      } else {
        s.retry_at = now + kWatchRetry;
      }
    }
  }
  // Sized for the last text (the file mostly has not changed): one read takes it and finds the end.
  std::error_code ec;
  std::optional<std::string> bytes =
      platform::read_whole_file(path, ec, static_cast<std::size_t>(-1),
                                parse ? std::optional<std::size_t>(parse->bytes.size()) : std::nullopt);
  // A cache that is there but could not be opened for want of descriptors may well be the current
  // catalog: no catalog is given in its place. (The open fails so before it looks for the file.)
  if (!bytes && platform::is_descriptor_shortage(ec.value()) && cache_file_present(path)) {
    throw Error(std::string(kCacheReadFailed) + platform::system_text(ec.value()));
  }
  const bool fresh = bytes && (!parse || parse->bytes != *bytes);
  if (!bytes) {
    parse.reset();
  } else if (fresh) {
    parse = std::make_shared<const CacheParse>(parse_cache(std::move(*bytes)));
  }
  MutexLock lock(cache_mu);
  CacheState& s = cache_state;
  if (fresh) s.last_parse = parse;
  if (arm != 0 && arm == s.arms) {
    s.watched = true;
    s.current = parse;
  }
  return parse;
}

// The cache when it reads and has the one supported schema version.
std::shared_ptr<const Catalog> cache_candidate() {
  const std::shared_ptr<const CacheParse> parse = cache_parse();
  if (!parse) return nullptr;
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
