// The known-architecture index: what the current catalog already says about a model file, by the
// file's SHA-256, so that discovery need not read that file's header again. A plain value.
#pragma once

#include <map>
#include <string>

#include "catalog/catalog.h"

namespace varno {

// SHA-256 text (exact, case counts) to the architecture of the entry that lists the file.
using KnownArchIndex = std::map<std::string, ArchBlock, std::less<>>;

// Every quant of every entry, in order; a later quant with the same SHA-256 replaces the earlier one.
KnownArchIndex index_known_arch(const Catalog& catalog);

}  // namespace varno
