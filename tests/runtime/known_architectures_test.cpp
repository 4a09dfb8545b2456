/*
 * Pins the list of architecture names the runtime is known to support, and the lookup in it that
 * ignores ASCII case.
 */
#include "runtime/known_architectures.h"

#include <gtest/gtest.h>

#include <string>

namespace varno {
namespace {

TEST(KnownArchitectures, HoldsTheTwentyNineLowerCaseNames) {
  auto names = runtime_known_architectures();
  ASSERT_EQ(names.size(), 29u);
  EXPECT_EQ(names.front(), "llama");
  EXPECT_EQ(names.back(), "exaone");
  for (std::string_view n : names) {
    for (char c : n) EXPECT_FALSE(c >= 'A' && c <= 'Z') << n;
  }
}

TEST(KnownArchitectures, MembershipFoldsOnlyAsciiLetters) {
  struct Case {
    std::string name;
    bool known;
  };
  // Only whole names match, so a longer name, a prefix or a trailing space fails. The explicit
  // length 6 keeps the NUL in the string, which must not end the comparison early, and the bytes
  // outside ASCII are not folded.
  const Case cases[] = {
      {"llama", true},         {"LLAMA", true},
      {"Llama", true},         {"Command-R", true},
      {"qwen2moe", true},      {"llama ", false},
      {"llama3", false},       {"commandr", false},
      {"qwen3moe", false},     {"dbrx", false},
      {"olmoe", false},        {"", false},
      {"lla", false},          {std::string("llama\0", 6), false},
      {"\xC4\xB0lama", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_runtime_known_architecture(c.name), c.known) << c.name;
  }
}

}  // namespace
}  // namespace varno
