/*
 * Flattens the catalog into a map holding a copy of the entry's architecture per file hash.
 */
#include "discovery/known_arch.h"

namespace varno {

KnownArchIndex index_known_arch(const Catalog& catalog) {
  KnownArchIndex index;
  for (const auto& entry : catalog.entries) {
    for (const auto& quant : entry.quants) index.insert_or_assign(quant.sha256, entry.arch);
  }
  return index;
}

}  // namespace varno
