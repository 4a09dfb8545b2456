/*
 * Defines the single flag that every CatalogRefreshGuard sets, initially false.
 */
#include "catalog/refresh_flag.h"

namespace varno {

std::atomic<bool> catalog_refresh_busy{false};

}  // namespace varno
