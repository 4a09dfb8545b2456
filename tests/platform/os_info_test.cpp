/*
 * Checks how os-release text is parsed into optional fields, how those fields combine into one
 * description, and what the running kernel reports. The parser cases pass text straight to
 * parse_os_release, and one case goes through a real file in a temporary folder. Unset and empty
 * fields are told apart when parsing.
 */
#include "platform/os_info.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace varno::platform {
namespace {

TEST(OsRelease, ParsesTheShellLikeForm) {
  // The first value ends in CRLF, so the match holds only if the carriage return stays out of it.
  // The comment, the line without an equals sign and the key with a space must not disturb their
  // neighbours.
  const auto r = parse_os_release(
      "# a comment\n"
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\r\n"
      "NAME='Debian GNU/Linux'\n"
      "VERSION_ID=12\n"
      "ID=debian\n"
      "no equals sign here\n"
      "BAD KEY=1\n");
  EXPECT_EQ(r.pretty_name, "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(r.name, "Debian GNU/Linux");
  EXPECT_EQ(r.version_id, "12");
}

TEST(OsRelease, QuotesAndEscapes) {
  struct Case {
    const char* line;
    // An unterminated quote leaves the field unset, while a bare NAME= sets it to an empty string.
    std::optional<std::string> name;
  } cases[] = {
      {"NAME=\"a \\\"quoted\\\" \\$word\\\\\"", "a \"quoted\" $word\\"},
      {"NAME='single \\n kept'", "single \\n kept"},
      {"NAME=\"unterminated", std::nullopt},
      {"NAME=", ""},
      {"NAME=\"\"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_os_release(c.line).name, c.name) << c.line;
  // A later line wins, as in the shell.
  EXPECT_EQ(parse_os_release("NAME=one\nNAME=two\n").name, "two");
}

TEST(OsRelease, DescriptionFallsBackToNameAndVersion) {
  struct Case {
    // An empty pretty name counts like an unset one: {"", "Name", "1"} gives "Name 1".
    OsRelease release;
    std::optional<std::string> description;
  } cases[] = {
      {{"Pretty 1", "Name", "1"}, "Pretty 1"},
      {{"", "Name", "1"}, "Name 1"},
      {{std::nullopt, "Name", std::nullopt}, "Name"},
      {{std::nullopt, std::nullopt, "1"}, "1"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.release.description(), c.description);
}

TEST(OsRelease, ReadsAFileAndAMissingOneGivesNothing) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "os-release", "NAME=Test\nVERSION_ID=\"3.2\"\n");
  EXPECT_EQ(read_os_release(dir.path() / "os-release").description(), "Test 3.2");
  EXPECT_EQ(read_os_release(dir.path() / "missing"), OsRelease{});
}

TEST(KernelInfo, ComesFromUname) {
  const auto k = read_kernel_info();
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->system, "Linux");
  EXPECT_FALSE(k->release.empty());
  EXPECT_FALSE(k->machine.empty());
}

}  // namespace
}  // namespace varno::platform
