// The exact layout of the built-in catalog document: the writer's pretty form (two-space indent) with
// every LF turned into CR LF, and one CR LF after the final "}". A pure function.
#pragma once

#include <string>

#include "catalog/catalog.h"

namespace varno {

std::string builtin_layout(const Catalog& catalog);

}  // namespace varno
