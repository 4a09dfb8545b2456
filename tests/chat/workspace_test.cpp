// The session workspace folder and its one-level listing, on a real database file and folders.
#include <gtest/gtest.h>

#include <filesystem>

#include "chat/workspace_dir.h"
#include "chat/workspace_listing.h"
#include "db/database.h"
#include "support/temp_home.h"

namespace varno {
namespace {

namespace fs = std::filesystem;

class Workspace : public ::testing::Test {
 protected:
  // Passing nullopt stores a session without a folder of its own. The id is stored as given, so
  // tests can also insert ids that would be refused as folder names.
  void add_session(const std::string& id, std::optional<std::string> workspace) {
    ChatSession s;
    s.id = id;
    s.title = "t";
    s.workspace = std::move(workspace);
    s.created_at = s.updated_at = now_utc();
    db->insert_chat_session(s);
  }

  // Must be declared before db: the database file lies in this folder, and members are destroyed
  // in reverse order, so the fixture drops its handle first.
  testing::TempHome home;
  std::shared_ptr<Database> db = Database::open_file(home.path() / "varno.db");
};

TEST_F(Workspace, UsesSettingUntrimmedOrAutomaticFolder) {
  const fs::path chosen = home.path() / "projects" / "alpha";
  add_session("own", chosen.string());
  add_session("padded", (home.path() / "p").string() + " ");
  // Tab and the ideographic space U+3000 count as white space too. A setting made of nothing else
  // is treated as absent.
  add_session("blank", " \t\u3000");
  add_session("none", std::nullopt);

  EXPECT_EQ(session_workspace_dir(*db, "own"), chosen);
  EXPECT_TRUE(fs::is_directory(chosen));
  // Surrounding white space is part of the folder name, not trimmed away.
  EXPECT_EQ(session_workspace_dir(*db, "padded").string(), (home.path() / "p").string() + " ");
  EXPECT_TRUE(fs::is_directory(home.path() / "p "));
  EXPECT_FALSE(fs::exists(home.path() / "p"));
  // The last id has no session row, yet it gets an automatic folder like the others.
  for (const std::string id : {"blank", "none", "0b5e7a2c-1f00-4c3e-9d2a-5b6c7d8e9f01"}) {
    const fs::path expected = home.data_dir() / "workspace" / id;
    EXPECT_EQ(session_workspace_dir(*db, id), expected) << id;
    EXPECT_TRUE(fs::is_directory(expected)) << id;
    // The folder exists by now, and that must not be an error or lead to another name.
    EXPECT_EQ(session_workspace_dir(*db, id), expected) << "second call for " << id;
  }
}

TEST_F(Workspace, RefusesIdsThatAreNoPlainFolderName) {
  // The id becomes one path component, so ".." would climb out of the parent and "a/b" would nest.
  // A dot is refused even inside a name, as are spaces and non-ASCII letters.
  for (const std::string id : {"", "..", ".", "a/b", "a\\b", "c:", "x.y", "sp ace", "\xc3\xa9"}) {
    EXPECT_THROW(session_workspace_dir(*db, id), Error) << id;
  }
  // The refusal comes before any folder is made, even the shared parent.
  EXPECT_FALSE(fs::exists(home.data_dir() / "workspace"));
  // An own setting does not depend on the id's form.
  add_session("odd.id", (home.path() / "w").string());
  EXPECT_EQ(session_workspace_dir(*db, "odd.id"), home.path() / "w");
}

TEST_F(Workspace, SettingNamingAFileGivesFileSystemText) {
  testing::write_file(home.path() / "file", "x");
  add_session("f", (home.path() / "file").string());
  // A folder cannot be created where a file stands, and the system's own error text must reach the
  // caller.
  try {
    session_workspace_dir(*db, "f");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("(os error "), std::string::npos) << e.what();
  }
}

// Order follows byte values: '.' is 0x2e, 'B' 0x42 and 'a' 0x61. The folder "a" precedes "a.txt"
// as its prefix, not because folders go first.
TEST(WorkspaceListing, SortsByteWiseCapsAndReportsOwnSizes) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "B.txt", "12345");
  testing::write_file(dir.path() / "a.txt", "");
  testing::write_file(dir.path() / ".hidden", "h");
  fs::create_directory(dir.path() / "a");
  testing::write_file(dir.path() / "a" / "inner", "not listed");
  fs::create_directory_symlink(dir.path() / "a", dir.path() / "link");
  // The byte 0xff cannot occur in UTF-8, so the listing shows U+FFFD in its place. The file system
  // must accept such a name.
  const std::string bad_name = "bad\xff";
  testing::write_file(dir.path() / bad_name, "");
  {
    // A sparse file beyond 4 GiB keeps its full size.
    const fs::path big = dir.path() / "big";
    testing::write_file(big, "");
    // The size is 4294967303 bytes; a 32-bit count would wrap to 7.
    fs::resize_file(big, (std::uint64_t{1} << 32) + 7);
  }

  auto list = list_workspace(dir.path());
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e.name);
  EXPECT_EQ(names,
            (std::vector<std::string>{".hidden", "B.txt", "a", "a.txt", "bad\xef\xbf\xbd", "big", "link"}));
  ASSERT_EQ(list.size(), 7u);
  // Indexes follow the sorted names checked above: 1 is B.txt, 2 the folder a, 5 big and 6 the
  // link.
  EXPECT_EQ(list[1].bytes, 5u);
  EXPECT_TRUE(list[2].is_dir);
  EXPECT_EQ(list[2].bytes, 0u);
  EXPECT_EQ(list[5].bytes, (std::uint64_t{1} << 32) + 7);
  EXPECT_FALSE(list[6].is_dir);  // a link to a folder is no folder

  // The second argument replaces the default cap. A missing folder gives an empty list, not an
  // error.
  EXPECT_EQ(list_workspace(dir.path(), 3).size(), 3u);
  EXPECT_TRUE(list_workspace(dir.path() / "missing").empty());
}

TEST(WorkspaceListing, KeepsFirstFiveHundredByName) {
  testing::TempDir dir;
  // One file more than the default cap. The first one created is f500, and it must be the one left
  // out, so sorting has to come before cutting.
  for (int i = 0; i < 501; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d", 500 - i);  // created in reverse order
    testing::write_file(dir.path() / name, "");
  }
  auto list = list_workspace(dir.path());
  ASSERT_EQ(list.size(), 500u);
  EXPECT_EQ(list.front().name, "f000");
  EXPECT_EQ(list.back().name, "f499");
}

}  // namespace
}  // namespace varno
