/*
 * Feeds level_for one filter string and one target per table row and compares the level it picks;
 * a failure prints both, which identifies the row.
 */
#include "base/log.h"

#include <gtest/gtest.h>

namespace varno {
namespace {

TEST(LogFilter, DirectivesPickTheMostSpecificTarget) {
  using L = spdlog::level::level_enum;
  // With "varno=info,varno::catalog=off" the longer matching target wins and gives off, while
  // "varno::down" ends inside a name part, so varno::download stays at err.
  struct Case {
    const char* filter;
    const char* target;
    L level;
  } cases[] = {
      {"", "varno", L::err},
      {"nonsense=", "varno", L::err},
      {"info", "varno::download", L::info},
      {"warn,varno::download=debug", "varno::download", L::debug},
      {"warn,varno::download=debug", "varno::runtime", L::warn},
      {"varno=info", "varno::catalog", L::info},
      {"varno=info,varno::catalog=off", "varno::catalog", L::off},
      {"varno::down=trace", "varno::download", L::err},
      {"varno::runtime", "varno::runtime", L::trace},
      {" DEBUG ", "varno", L::debug},
  };
  for (const auto& c : cases)
    EXPECT_EQ(level_for(c.filter, c.target), c.level) << c.filter << " / " << c.target;
}

}  // namespace
}  // namespace varno
