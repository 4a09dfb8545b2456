/*
 * Arms a PathWatch on a path in a temporary tree, changes the tree, and asks unchanged() whether
 * the path may still be taken as the same. The table covers changes to the file, to its folders
 * and to things beside them; further cases cover paths that do not exist yet and paths that arm
 * refuses. The order is always arm, ask, change, ask, and a watch that has seen a change must be
 * armed again before it can answer true.
 */
#include "platform/path_watch.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "support/temp_home.h"

namespace fs = std::filesystem;

namespace varno::platform {
namespace {

struct Change {
  const char* name;
  std::function<void(const fs::path& root)> make;  // root/a/b/f is the watched file
  // What unchanged() must notice: true means it has to answer false after make has run.
  bool seen;
};

TEST(PathWatch, EveryChangeToWhatThePathGivesIsSeenAndNothingElse) {
  const Change changes[] = {
      {"written in place", [](const fs::path& r) { testing::write_file(r / "a/b/f", "two"); }, true},
      {"appended to", [](const fs::path& r) { std::ofstream(r / "a/b/f", std::ios::app) << "more"; }, true},
      {"truncated", [](const fs::path& r) { fs::resize_file(r / "a/b/f", 0); }, true},
      {"rights changed",
       [](const fs::path& r) {
         // Only the file's mode changes here; its bytes stay the same.
         fs::permissions(r / "a/b/f", fs::perms::owner_write, fs::perm_options::remove);
       },
       true},
      {"renamed over",
       [](const fs::path& r) {
         // The new content is written under a sibling name first, so the rename swaps a different
         // file in at f without writing to the old one.
         testing::write_file(r / "a/b/g", "two");
         fs::rename(r / "a/b/g", r / "a/b/f");
       },
       true},
      {"removed", [](const fs::path& r) { fs::remove(r / "a/b/f"); }, true},
      {"moved away", [](const fs::path& r) { fs::rename(r / "a/b/f", r / "a/b/h"); }, true},
      {"written through another name",
       [](const fs::path& r) {
         // A hard link shares the file itself, so a write through r/other changes what a/b/f gives
         // although no name in a/b is touched. Opening with in and out does not truncate: "one"
         // becomes "tne".
         fs::create_hard_link(r / "a/b/f", r / "other");
         std::ofstream(r / "other", std::ios::in | std::ios::out) << "t";
       },
       true},
      {"its folder renamed", [](const fs::path& r) { fs::rename(r / "a/b", r / "a/c"); }, true},
      {"its folder replaced",
       [](const fs::path& r) {
         // Afterwards the path gives "one" again, but from a new folder and a new file, and that
         // still counts as a change.
         fs::rename(r / "a/b", r / "a/old");
         testing::write_file(r / "a/b/f", "one");
       },
       true},
      {"an upper folder renamed", [](const fs::path& r) { fs::rename(r / "a", r / "z"); }, true},
      {"an upper folder's rights changed",
       [](const fs::path& r) { fs::permissions(r / "a", fs::perms::others_all, fs::perm_options::remove); },
       true},
      {"the file read", [](const fs::path& r) { (void)testing::read_file(r / "a/b/f"); }, false},
      {"a file beside it written", [](const fs::path& r) { testing::write_file(r / "a/b/other", "x"); },
       false},
      {"a folder beside an upper one made", [](const fs::path& r) { fs::create_directory(r / "a/x"); },
       false},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // Each row gets its own tree and watch, since many of the changes rename or remove parts of
    // the tree.
    testing::write_file(dir.path() / "a/b/f", "one");
    PathWatch watch;
    ASSERT_TRUE(watch.arm(dir.path() / "a/b/f"));
    EXPECT_TRUE(watch.unchanged());
    c.make(dir.path());
    EXPECT_EQ(watch.unchanged(), !c.seen);
    EXPECT_EQ(watch.unchanged(), !c.seen);  // once changed, it stays changed until armed again
  }
}

// A path that does not exist yet, as far down as its first missing folder: the creation shows.
TEST(PathWatch, CreationOfWhatIsMissingIsSeen) {
  testing::TempDir dir;
  const fs::path file = dir.path() / "a/b/f";
  PathWatch watch;
  ASSERT_TRUE(watch.arm(file));
  EXPECT_TRUE(watch.unchanged());
  fs::create_directory(dir.path() / "x");  // not on the path
  EXPECT_TRUE(watch.unchanged());
  // The file itself is still missing, yet the watch must report the change: folders appearing
  // along the path count, not only the file.
  fs::create_directories(dir.path() / "a/b");
  EXPECT_FALSE(watch.unchanged());
  ASSERT_TRUE(watch.arm(file));
  EXPECT_TRUE(watch.unchanged());
  testing::write_file(file, "one");
  EXPECT_FALSE(watch.unchanged());
  ASSERT_TRUE(watch.arm(file));
  EXPECT_TRUE(watch.unchanged());
}

// Where a change could escape the watch, arming fails and the watch never says "unchanged".
TEST(PathWatch, RefusesPathsItCannotWatchSoundly) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "a/b/f", "one");
  fs::create_directory_symlink(dir.path() / "a", dir.path() / "link");
  fs::create_symlink(dir.path() / "a/b/f", dir.path() / "a/b/named");
  // In order: a relative path, a ".." step, a "." step, a symlinked folder, a symlink as the last
  // name, and a file the kernel generates when it is read, whose content can change without any
  // write to it.
  const fs::path refused[] = {"a/b/f",
                              dir.path() / "a/../a/b/f",
                              dir.path() / "./a/b/f",
                              dir.path() / "link/b/f",
                              dir.path() / "a/b/named",
                              "/proc/self/status"};
  for (const fs::path& path : refused) {
    SCOPED_TRACE(path.string());
    PathWatch watch;
    EXPECT_FALSE(watch.arm(path));
    // A failed arm leaves the watch answering false, so a caller that relies on unchanged() alone
    // reads the path afresh.
    EXPECT_FALSE(watch.unchanged());
  }
  PathWatch watch;
  ASSERT_TRUE(watch.arm(dir.path() / "a/b/f"));
  watch.disarm();
  // Nothing on disk changed; false is the answer because nothing is being watched any more.
  EXPECT_FALSE(watch.unchanged());
}

}  // namespace
}  // namespace varno::platform
