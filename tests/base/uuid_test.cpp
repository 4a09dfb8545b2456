/*
 * Matches a new UUID against the version 4 text form and expects two calls to differ.
 */
#include "base/uuid.h"

#include <gtest/gtest.h>

#include <regex>

namespace varno {
namespace {

TEST(Uuid, IsVersionFourLowerCaseHyphenated) {
  std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  auto a = new_uuid_v4();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_NE(a, new_uuid_v4());
}

}  // namespace
}  // namespace varno
