// The catalog store: which `Catalog` is current. Two sources: the signed built-in document compiled into
// the program, and the discovery cache `discovered.json` in the data folder. Each call gives the cache as
// the file is at that moment: the file is read again unless a watch on its path (platform::PathWatch,
// armed before the read it vouches for) has seen nothing that could change it since; where the path
// cannot be watched, every call reads it. A text equal byte for byte to the last one read gives the same
// shared catalog as before, its parse being a function of the bytes alone. The compiled-in pair is checked
// and parsed once per process (its bytes never change while the program runs); a pair a caller passes is
// checked on every call.
// Every function is safe to call from any thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "catalog/catalog.h"

namespace varno {

// A view of a built-in document pair and the key that verifies it. The compiled-in one lives for the
// whole process; tests pass their own.
struct BuiltinCatalog {
  std::string_view document;    // the exact signed bytes
  std::string_view signature;   // 64 raw bytes
  std::string_view public_key;  // 32 raw bytes
};

// The pair and key compiled into this program.
BuiltinCatalog builtin_catalog();

inline constexpr std::string_view kSignatureRefused =
    "bundled catalog signature verification failed — refusing to load";
inline constexpr std::string_view kCacheSchemaWarning =
    "discovered-catalog cache schemaVersion unsupported — ignoring, using bundled";
// Followed by the system's text: "reading the discovered-catalog cache failed: Too many open files".
inline constexpr std::string_view kCacheReadFailed = "reading the discovered-catalog cache failed: ";

// The current catalog: the discovery cache when it reads, has schemaVersion 1 and a revision at least
// the built-in one; otherwise the built-in document after its signature check, with verifiedSignature
// "verified". The cache also serves when the built-in document fails. Throws varno::Error when neither
// gives a catalog, and when a cache file is there but the system refused the descriptor to read it
// (kCacheReadFailed with the system's text): the built-in catalog is not the current one then. Changes
// nothing on disk; logs only the cache's unsupported schema version (warn, "varno::catalog").
// A public key that does not decode is a build fault and ends the process.
Catalog load_catalog();
Catalog load_catalog(const BuiltinCatalog& builtin);
// The same catalog without a copy: the compiled-in one is shared by every caller.
std::shared_ptr<const Catalog> load_shared_catalog();
std::shared_ptr<const Catalog> load_shared_catalog(const BuiltinCatalog& builtin);

// <data folder>/catalog, and discovered.json inside it. Never fail, create nothing.
std::filesystem::path catalog_cache_dir();
std::filesystem::path discovered_cache_path();

// Stores `catalog` as the new cache in pretty form (two-space indent, LF, no final line end), creating
// the folders it needs. The file is replaced atomically: a reader sees the old cache or the new one.
// Throws varno::Error with the failing step's text.
void write_discovered_cache(const Catalog& catalog);

}  // namespace varno
