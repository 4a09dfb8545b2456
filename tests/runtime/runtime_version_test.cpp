/*
 * Checks how the runtime version is worked out: the number parsed from a version text, the text
 * taken from VARNO_RUNTIME_VERSION, and the release reported for a server at a given location. The
 * location cases set or unset the variable first, then put a stub server under a program folder, a
 * source folder or neither, and pass both paths in explicitly. The last test ties the bundled
 * release to the file left by the fetch.
 */
#include "runtime/runtime_version.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "standin_env.h"
#include "support/temp_home.h"

namespace varno {
namespace {

// Digits are joined across whatever separates them, so "1.2.10" gives 1210 and "v0.0.5" gives 5.
// Text without digits, or a number one past the 64-bit maximum, gives nullopt, not zero or a
// wrapped value.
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
  // The byte 0xff never occurs in UTF-8, so a variable that is set can still yield no override.
  env.set("VARNO_RUNTIME_VERSION", "b\xff");
  EXPECT_EQ(runtime_version_override(), std::nullopt);
}

// Only the server beside the program is of the bundled release; the variable, when set, is the answer
// wherever the server is, even when it is not valid text.
TEST(RuntimeVersion, VariableElseTheBundledReleaseOfTheServerBesideTheProgram) {
  // Asked for, not written out, so the table holds for whichever release the build carries.
  const std::optional<std::string> bundled = bundled_runtime_release();
  enum class Server { kBeside, kSourceTree, kNone };
  struct Case {
    const char* what;
    const char* variable;  // nullptr: unset
    Server server;
    std::optional<std::string> version;
  } cases[] = {
      {"unset, the server beside the program", nullptr, Server::kBeside, bundled},
      {"unset, the server in the source tree", nullptr, Server::kSourceTree, std::nullopt},
      {"unset, no server found", nullptr, Server::kNone, std::nullopt},
      {"set, the server beside the program", "b4000", Server::kBeside, "b4000"},
      {"set, no server found", "b4000", Server::kNone, "b4000"},
      {"set empty", "", Server::kBeside, ""},
      {"set, not UTF-8", "b\xff", Server::kBeside, std::nullopt},
  };
  for (const auto& c : cases) {
    testing::TestEnv env;
    if (c.variable == nullptr) {
      env.unset("VARNO_RUNTIME_VERSION");
    } else {
      env.set("VARNO_RUNTIME_VERSION", c.variable);
    }
    // New folders for each case keep one case's stub from being found by the next.
    testing::TempDir program;
    testing::TempDir source;
    const auto folder = (c.server == Server::kBeside ? program.path() : source.path()) / "binaries" / "llama";
    if (c.server != Server::kNone) {
      std::filesystem::create_directories(folder);
      // The temporary stream closes at the end of this statement, so the file is complete before
      // the lookup.
      std::ofstream(folder / kServerProgramName) << "#!/bin/sh\n";
    }
    const ServerLocation where{program.path(), source.path(), std::nullopt};
    EXPECT_EQ(runtime_version(where), c.version) << c.what;
  }
  testing::TestEnv env;
  env.unset("VARNO_RUNTIME_VERSION");
  EXPECT_EQ(runtime_version(ServerLocation{std::nullopt, "/nonexistent", std::nullopt}), std::nullopt);
}

// The build hands the program the release its fetch checked (the fetch leaves it in varno-release.txt).
TEST(RuntimeVersion, BundledReleaseIsTheFetchedOne) {
#ifndef VARNO_FETCHED_RELEASE_FILE
  GTEST_SKIP() << "built without the bundled inference server";
#else
  std::ifstream in(VARNO_FETCHED_RELEASE_FILE);
  std::string fetched;
  // A missing or empty file fails the read and skips; getline also drops the newline, which would
  // break the comparison.
  if (!std::getline(in, fetched)) GTEST_SKIP() << "the inference server's source is not fetched yet";
  EXPECT_EQ(bundled_runtime_release(), fetched);
#endif
}

}  // namespace
}  // namespace varno
