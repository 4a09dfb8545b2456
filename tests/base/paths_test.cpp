/*
 * Checks, under a temporary home, where data_dir points and that asking for it creates nothing on
 * disk.
 */
#include "base/paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/temp_home.h"

namespace varno {
namespace {

TEST(DataDir, IsDotVarnoInTheProfileFolder) {
  testing::TempHome home;
  EXPECT_EQ(data_dir(), home.path() / ".varno");
  EXPECT_FALSE(std::filesystem::exists(data_dir()));
}

}  // namespace
}  // namespace varno
