#include "shell/interface_assets.h"

#include <brotli/decode.h>

#include "shell/siphash.h"

namespace varno::shell {

template <class Entry>
const Entry* PerfectHashTable<Entry>::find(std::string_view key) const {
  if (displacements.empty() || entries.empty()) return nullptr;
  const PhfHashes h = phf_hashes(hash_key, key);
  const Displacement& d = displacements[h.g % displacements.size()];
  const Entry& e = entries[phf_slot(h, d.d1, d.d2, static_cast<std::uint32_t>(entries.size()))];
  return e.path == key ? &e : nullptr;
}

template struct PerfectHashTable<AssetEntry>;
template struct PerfectHashTable<PageHashes>;

std::optional<std::vector<unsigned char>> InterfaceAssets::getAsset(std::string_view path) const {
  const AssetEntry* e = assets_.find(path);
  if (e == nullptr) return std::nullopt;
  // The decoded size is stored beside the stream, so one call decodes into a buffer of that size; a
  // stream that needs more room, ends early or is damaged fails as a whole.
  std::vector<unsigned char> out(e->served_size + 1);  // never a null buffer, even for an empty file
  std::size_t decoded = e->served_size;
  const auto result = BrotliDecoderDecompress(e->stored.size(), e->stored.data(), &decoded, out.data());
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != e->served_size) return std::nullopt;
  out.resize(decoded);
  return out;
}

std::vector<std::pair<std::string_view, std::span<const unsigned char>>> InterfaceAssets::assetEntries()
    const {
  std::vector<std::pair<std::string_view, std::span<const unsigned char>>> out;
  out.reserve(assets_.entries.size());
  for (const auto& e : assets_.entries) out.emplace_back(e.path, e.stored);
  return out;
}

std::vector<PolicyHash> InterfaceAssets::policyHashesFor(std::string_view page) const {
  std::vector<PolicyHash> out(global_hashes_.begin(), global_hashes_.end());
  if (const PageHashes* p = page_hashes_.find(page))
    out.insert(out.end(), p->hashes.begin(), p->hashes.end());
  return out;
}

}  // namespace varno::shell
