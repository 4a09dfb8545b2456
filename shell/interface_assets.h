// `InterfaceAssets`: the interface's built files, compiled into the program Brotli-compressed, with the
// content-security-policy hashes their pages need. The tables are constant data made by the embed step
// at build time (embed_assets.cpp); a record only points at them. Read-only: any thread, no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace varno::shell {

// One source expression of the policy: "'sha256-<base64 digest>'", for "script-src" or "style-src".
struct PolicyHash {
  enum class Kind { script, style };
  Kind kind;
  std::string_view text;
};

// One file: its path ("/index.html"), its Brotli stream and the size it decompresses to.
struct AssetEntry {
  std::string_view path;
  std::span<const unsigned char> stored;
  std::size_t served_size;
};

// One HTML page's own hashes (of its inline content).
struct PageHashes {
  std::string_view path;
  std::span<const PolicyHash> hashes;
};

struct Displacement {
  std::uint32_t d1;
  std::uint32_t d2;
};

// A minimal perfect-hash table (compress, hash and displace over SipHash-1-3): every key sits at the
// slot its hash and its bucket's displacement pair give, so a lookup is one hash and one comparison.
template <class Entry>
struct PerfectHashTable {
  std::uint64_t hash_key = 0;
  std::span<const Displacement> displacements;
  std::span<const Entry> entries;

  const Entry* find(std::string_view key) const;
};

class InterfaceAssets {
 public:
  InterfaceAssets(PerfectHashTable<AssetEntry> assets, std::span<const PolicyHash> global_hashes,
                  PerfectHashTable<PageHashes> page_hashes)
      : assets_(assets), global_hashes_(global_hashes), page_hashes_(page_hashes) {}

  // The decompressed bytes of the file at `path` (leading "/"), or nothing when the path is not in the
  // store or its stream does not decompress completely. Decompresses on every call.
  std::optional<std::vector<unsigned char>> getAsset(std::string_view path) const;
  // Every (path, Brotli stream) pair in table order.
  std::vector<std::pair<std::string_view, std::span<const unsigned char>>> assetEntries() const;
  // The global hashes, then the page's own when the per-page table holds `page`.
  std::vector<PolicyHash> policyHashesFor(std::string_view page) const;

 private:
  PerfectHashTable<AssetEntry> assets_;
  std::span<const PolicyHash> global_hashes_;
  PerfectHashTable<PageHashes> page_hashes_;
};

// The program's own store, made by the build from the interface's built output (a generated source).
InterfaceAssets embedded_interface_assets();

}  // namespace varno::shell
