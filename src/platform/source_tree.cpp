/*
 * Maps the compile-time macro VARNO_SOURCE_TREE_DIR to an optional path, empty when undefined.
 */
#include "platform/source_tree.h"

namespace varno {

std::optional<std::filesystem::path> source_tree_folder() {
#ifdef VARNO_SOURCE_TREE_DIR
  return std::filesystem::path(VARNO_SOURCE_TREE_DIR);
#else
  return std::nullopt;
#endif
}

}  // namespace varno
