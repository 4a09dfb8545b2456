#include "runtime/runtime_version.h"

#include <gtest/gtest.h>

#include "standin_env.h"

namespace varno {
namespace {

TEST(RuntimeVersion, DigitsAloneMakeTheNumber) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"b4567", 4567},
      {"1.2.10", 1210},
      {"v0.0.5", 5},
      {"latest", std::nullopt},
      {"", std::nullopt},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},
      {"1.9.0", 190},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version_digits(c.text), c.value) << c.text;
}

TEST(RuntimeVersion, OverrideIsTheVariableWhenValidText) {
  testing::TestEnv env;
  env.unset("VARNO_RUNTIME_VERSION");
  EXPECT_EQ(runtime_version_override(), std::nullopt);
  env.set("VARNO_RUNTIME_VERSION", "b4000");
  EXPECT_EQ(runtime_version_override(), "b4000");
  env.set("VARNO_RUNTIME_VERSION", "b\xff");
  EXPECT_EQ(runtime_version_override(), std::nullopt);
}

}  // namespace
}  // namespace varno
