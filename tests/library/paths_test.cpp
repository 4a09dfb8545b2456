/*
 * Checks how the models folder is chosen and created, how a model id and label become one file
 * name in it, and how free space and file lists are read from disk. The folder tests write
 * library_dir.txt into a temporary home and call library_dir() again after each write, so the
 * setting has to be read afresh every time. The last test covers the Unicode trimming on its own.
 */
#include "library/paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/text.h"
#include "support/temp_home.h"

namespace varno {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

TEST(LibraryDir, ReadsTheTrimmedSettingOrFallsBack) {
  testing::TempHome home;
  const fs::path fallback = home.data_dir() / "models";
  EXPECT_EQ(library_dir(), fallback);  // no file

  // Only the ends are trimmed: the space in "my models" stays. Non-ASCII blanks such as U+00A0,
  // U+2003 and U+3000 go too, and a relative path is returned as it stands.
  struct Case {
    std::string content;
    fs::path expected;
  } cases[] = {
      {"", fallback},
      {" \r\n\t\xC2\xA0", fallback},
      {"\xFF\xFE/x", fallback},  // not UTF-8
      {"  /srv/my models\r\n", "/srv/my models"},
      {"\xE2\x80\x83relative/dir\xE3\x80\x80", "relative/dir"},
  };
  for (const auto& c : cases) {
    write_file(home.data_dir() / "library_dir.txt", c.content);
    EXPECT_EQ(library_dir(), c.expected) << c.content;
  }

  write_file(home.data_dir() / "library_dir.txt", (home.path() / "lib" / "deep").string());
  ensure_library_dir();
  EXPECT_TRUE(fs::is_directory(home.path() / "lib" / "deep"));
  // Folders cannot be created under /proc, even by root, so creation has to fail and be reported.
  write_file(home.data_dir() / "library_dir.txt", "/proc/no/such/place");
  EXPECT_THROW(ensure_library_dir(), std::exception);
}

// Slashes and NUL bytes become underscores; backslashes, spaces and dots stay. So
// "../../etc/passwd" turns into ".._.._etc_passwd", which has no separator left to climb with. The
// NUL cases give explicit lengths because a plain literal would be cut at the first NUL.
TEST(ModelFile, NameStaysOneFileInTheFolder) {
  struct Case {
    std::string id, label, name;
  } cases[] = {
      {"acme/Tiny-Chat-GGUF", "Q4_K_M", "acme_Tiny-Chat-GGUF-Q4_K_M.gguf"},
      {"org/sub/name", "Q8_0", "org_sub_name-Q8_0.gguf"},
      {"plain", "q4 k.M", "plain-q4 k.M.gguf"},
      {"back\\slash", "Q", "back\\slash-Q.gguf"},
      {"..", "..", "..-...gguf"},
      {"a", "../../etc/passwd", "a-.._.._etc_passwd.gguf"},
      {"/abs", "/Q", "_abs-_Q.gguf"},
      {std::string("nul\0id", 6), std::string("q\0", 2), "nul_id-q_.gguf"},
  };
  testing::TempHome home;
  for (const auto& c : cases) {
    EXPECT_EQ(model_file_name(c.id, c.label), c.name);
    const fs::path path = model_file_path(c.id, c.label);
    EXPECT_EQ(path.parent_path(), home.data_dir() / "models") << c.label;
    EXPECT_EQ(path.filename(), c.name);
  }
}

TEST(ModelFile, FreeSpaceOfAPathNotYetThere) {
  testing::TempDir dir;
  // None of these folders exist, so the answer has to come from an ancestor that does.
  EXPECT_GT(free_space_at_path(dir.path() / "no" / "such" / "file.gguf"), 0u);
  // An empty path is the current folder; other tests write to the same disk meanwhile, so the two
  // readings agree only roughly.
  const auto here = free_space_at_path(fs::current_path());
  const auto empty = free_space_at_path("");
  EXPECT_GT(empty, 0u);
  // The values are unsigned, so the smaller is taken from the larger to avoid wrapping. The
  // tolerance is 1 GiB.
  EXPECT_LT(empty > here ? empty - here : here - empty, 1ull << 30);
}

TEST(CollectFiles, WalksToTheDepthLimit) {
  testing::TempDir dir;
  write_file(dir.path() / "top.txt", "1");
  write_file(dir.path() / "a" / "mid.txt", "2");
  write_file(dir.path() / "a" / "b" / "deep.txt", "3");
  fs::create_symlink(dir.path() / "a" / "mid.txt", dir.path() / "link.txt");
  fs::create_symlink(dir.path() / "gone", dir.path() / "broken");

  auto names = [&](unsigned depth) {
    std::vector<fs::path> files;
    collect_files(dir.path(), depth, files);
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.lexically_relative(dir.path()).string());
    // Directory order is unspecified, so the names are sorted before comparing.
    std::sort(out.begin(), out.end());
    return out;
  };
  // Depth 0 reads nothing, 1 the top folder's own files, 2 adds those in a, and 8 goes past the
  // bottom. The link to a file is collected, the dangling one is skipped.
  EXPECT_TRUE(names(0).empty());
  EXPECT_EQ(names(1), (std::vector<std::string>{"link.txt", "top.txt"}));
  EXPECT_EQ(names(2), (std::vector<std::string>{"a/mid.txt", "link.txt", "top.txt"}));
  EXPECT_EQ(names(8), (std::vector<std::string>{"a/b/deep.txt", "a/mid.txt", "link.txt", "top.txt"}));

  std::vector<fs::path> none;
  collect_files(dir.path() / "missing", 8, none);
  EXPECT_TRUE(none.empty());
}

TEST(WhiteSpace, TrimsUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_white_space("\xC2\x85 a b\xE2\x80\xA9\xE2\x81\x9F"), "a b");
  // The literal is split because the hex escape would otherwise take the "a" as another digit.
  EXPECT_EQ(trim_white_space("\xE2\x80\x8B"
                             "a"),
            "\xE2\x80\x8B"
            "a");  // zero-width space is not
  EXPECT_EQ(trim_white_space(" \t "), "");
}

}  // namespace
}  // namespace varno
