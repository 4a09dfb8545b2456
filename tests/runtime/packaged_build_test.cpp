// A build for packaging leaves the source tree out of the places the inference server is looked for.
#include <gtest/gtest.h>

#include "runtime/source_tree.h"

namespace varno {
namespace {

TEST(SourceTree, APackagedBuildNamesNone) {
  EXPECT_EQ(source_tree_folder(), std::nullopt);
}

}  // namespace
}  // namespace varno
