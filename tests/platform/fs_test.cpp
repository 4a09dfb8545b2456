/*
 * Exercises the file-system helpers against the real Linux file system: volume queries, hard
 * links, bounded reads, complete writes, atomic replacement, exclusive copies and paths held below
 * a root. Tests that need files build them in a TempDir of their own, so they share no state and
 * can run in any order. Failure cases look at what is left on disk as well as at the error, often
 * by listing the folder with names_in. Several expectations rest on Linux features such as /proc,
 * /dev/full and O_PATH.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"
#include "platform/atomic_write.h"
#include "platform/contained_path.h"
#include "platform/exclusive_copy.h"
#include "platform/file_io.h"
#include "platform/volume.h"
#include "support/faults.h"
#include "support/temp_home.h"

namespace fs = std::filesystem;

namespace varno::platform {
namespace {

// A directory iterator gives entries in no particular order, so the names are sorted to be
// comparable with a fixed list. Names with a leading dot are included and sort before letters, so
// a leftover temporary shows up first.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Volumes, NearestExistingFolderSpaceAndIdentity) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "file.bin", "x");
  // Three missing levels are climbed until a folder exists. For a path that names a file, the
  // answer on the next line is the folder holding it.
  EXPECT_EQ(nearest_existing_folder(dir.path() / "not/yet/there.gguf"), dir.path());
  EXPECT_EQ(nearest_existing_folder(dir.path() / "file.bin"), dir.path());
  EXPECT_EQ(nearest_existing_folder(dir.path()), dir.path());

  // Both queries accept paths that do not exist yet, so a caller can ask about a target before
  // creating it.
  EXPECT_GT(available_space(dir.path() / "not/yet/there.gguf"), 0u);
  EXPECT_TRUE(same_volume(dir.path() / "a/b", dir.path() / "file.bin"));
  // /proc is a mounted file system of its own, so it differs from the volume of the temporary
  // folder on an ordinary Linux system.
  EXPECT_FALSE(same_volume(dir.path(), "/proc/self"));
}

TEST(HardLink, LinksAndReportsWhyNot) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "a", "content");
  hard_link(dir.path() / "a", dir.path() / "b");
  EXPECT_EQ(testing::read_file(dir.path() / "b"), "content");
  EXPECT_EQ(fs::hard_link_count(dir.path() / "a"), 2u);

  std::error_code ec;
  // The overload with an error code reports the existing target without throwing. The one without
  // it throws, and its message has to name the path.
  hard_link(dir.path() / "a", dir.path() / "b", ec);
  EXPECT_EQ(ec, std::errc::file_exists);
  try {
    hard_link(dir.path() / "missing", dir.path() / "c");
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find((dir.path() / "missing").string()), std::string::npos) << e.what();
  }
}

TEST(ReadWholeFile, ContentUpToTheLimitOrNothing) {
  testing::TempDir dir;
  // The last byte differs from the others, so a tail that is lost or filled in wrongly cannot pass
  // unnoticed.
  std::string big(40000, 'x');  // more than one read
  big.back() = 'y';
  testing::write_file(dir.path() / "big", big);
  testing::write_file(dir.path() / "empty", "");
  EXPECT_EQ(read_whole_file(dir.path() / "big"), big);
  // A file longer than the limit is cut to it and is not refused: 40,000 bytes with a limit of 5
  // give the first five.
  EXPECT_EQ(read_whole_file(dir.path() / "big", 5), "xxxxx");
  EXPECT_EQ(read_whole_file(dir.path() / "empty"), "");
  // A size expected wrongly still reads the whole file.
  for (std::size_t expected :
       {std::size_t{0}, std::size_t{100}, big.size() - 1, big.size(), big.size() + 1, std::size_t{100000}})
    EXPECT_EQ(read_whole_file(dir.path() / "big", static_cast<std::size_t>(-1), expected), big) << expected;
  // The limit wins over the expected size, even when that size is exactly right.
  EXPECT_EQ(read_whole_file(dir.path() / "big", 5, big.size()), "xxxxx");
  EXPECT_EQ(read_whole_file(dir.path() / "empty", static_cast<std::size_t>(-1), 10), "");
  // A missing file gives no value, while an empty file gives an empty string, so callers can tell
  // the two apart.
  EXPECT_EQ(read_whole_file(dir.path() / "missing"), std::nullopt);
  EXPECT_EQ(read_whole_file(dir.path()), std::nullopt);      // a folder
  // Files in /proc report a size of 0 but have content, so the reader has to go on until the end
  // of the file and cannot trust the reported size.
  const auto status = read_whole_file("/proc/self/status");  // reports no size
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("Name:"), std::string::npos);
}

TEST(WriteAll, WritesEveryByteOrSaysWhyNot) {
  // More than a pipe holds, so the writer waits on the reader part of the way.
  std::string bytes(1 << 20, 'a');
  bytes.back() = 'z';
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  // The reader needs a thread of its own. A pipe holds 64 KiB by default on Linux and this text is
  // 1 MiB, so write_all would block for good if nothing were read meanwhile.
  auto received = std::async(std::launch::async, [&] {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::read(read_end.get(), buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<size_t>(n));
    return got;
  });
  std::error_code ec = std::make_error_code(std::errc::io_error);  // a caller's earlier error goes
  write_all(write_end.get(), bytes, ec);
  EXPECT_FALSE(ec) << ec.message();
  // The reader's loop ends when read returns 0, which happens only after the write end is closed.
  // Without this reset, get() on the next line would wait forever.
  write_end.reset();
  EXPECT_EQ(received.get(), bytes);

  // Every write to /dev/full fails with "no space left", which gives a full disk without filling
  // one.
  const UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full.valid());
  write_all(full.get(), "x", ec);
  EXPECT_EQ(ec, std::errc::no_space_on_device);
  write_all(-1, "x", ec);
  EXPECT_EQ(ec, std::errc::bad_file_descriptor);
  write_all(-1, "", ec);  // nothing to write: no call, no error
  EXPECT_FALSE(ec);
}

TEST(WriteFileAtomically, ReplacesWithOwnerOnlyRightsAndLeavesNoTemporary) {
  testing::TempDir dir;
  const auto target = dir.path() / "cache.json";
  write_file_atomically(target, "first");
  write_file_atomically(target, "second, longer");
  EXPECT_EQ(testing::read_file(target), "second, longer");
  // Only the owner may read and write the result, mode 0600.
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"cache.json"});
}

TEST(WriteFileAtomically, FailuresLeaveTheTargetAndNoTemporary) {
  testing::TempDir dir;
  // The rename fails: the target is a folder.
  fs::create_directory(dir.path() / "taken");
  testing::write_file(dir.path() / "taken" / "inside", "kept");
  // A plain file cannot be renamed over a folder, so the failure comes at the last step, when the
  // new content is already in a temporary file. The listing below shows that this file is removed
  // again.
  EXPECT_THROW(write_file_atomically(dir.path() / "taken", "new"), Error);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"taken"});
  EXPECT_EQ(testing::read_file(dir.path() / "taken" / "inside"), "kept");
  // No folder to write into.
  EXPECT_THROW(write_file_atomically(dir.path() / "missing" / "f", "new"), Error);
}

TEST(WriteFileAtomically, ByDescriptorReplacesALinkInsteadOfFollowingIt) {
  testing::TempDir dir;
  fs::create_directory(dir.path() / "folder");
  testing::write_file(dir.path() / "outside.txt", "kept");
  fs::create_symlink(dir.path() / "outside.txt", dir.path() / "folder" / "name.txt");
  // O_PATH gives a descriptor that only marks a place. It cannot be read from, but it is enough as
  // the starting point for calls that take a folder descriptor and a name.
  UniqueFd folder(::open((dir.path() / "folder").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // The rename puts the new file in the place of the link itself, so the link's target keeps its
  // content. The third argument is the path shown in errors, as the message checked below
  // confirms.
  write_file_atomically_at(folder.get(), "name.txt", dir.path() / "folder" / "name.txt", "new");
  EXPECT_FALSE(fs::is_symlink(dir.path() / "folder" / "name.txt"));
  EXPECT_EQ(testing::read_file(dir.path() / "folder" / "name.txt"), "new");
  EXPECT_EQ(testing::read_file(dir.path() / "outside.txt"), "kept");
  EXPECT_EQ(names_in(dir.path() / "folder"), std::vector<std::string>{"name.txt"});
  try {
    write_file_atomically_at(folder.get(), "../escape", "shown/path", "x");
    ADD_FAILURE() << "a name with a separator was taken";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "write shown/path: no file name: Invalid argument");
  }
}

// Both ways of opening below a folder (openat2, and the component walk used without it) open exactly
// the entries a path of plain names gives (also as a place only, O_PATH), and refuse links, "..", "." and
// absolute paths.
TEST(OpenBelow, OpensPlainNamesAndRefusesLinksAndClimbing) {
  testing::TempDir dir;
  const auto root = dir.path() / "root";
  fs::create_directories(root / "a" / "b");
  testing::write_file(root / "a" / "b" / "file.txt", "inside");
  testing::write_file(dir.path() / "outside.txt", "outside");
  // Links are refused even when they stay below the root, as the "rel/b/file.txt" case shows. That
  // is stricter than path_inside, which lets such a link through.
  fs::create_directory_symlink("a", root / "rel");         // stays inside
  fs::create_directory_symlink(dir.path(), root / "out");  // leads out
  fs::create_symlink(root / "a" / "b" / "file.txt", root / "file_link");
  UniqueFd folder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());
  struct Case {
    std::string relative;
    std::optional<fs::path> opens;  // what is opened, or nothing (refused)
    int flags = O_RDONLY;
  } cases[] = {
      {"a/b/file.txt", root / "a" / "b" / "file.txt"},
      {"a/b/", root / "a" / "b"},
      {"", root},
      {"a//b", root / "a" / "b"},
      {"rel/b/file.txt", std::nullopt},
      {"out/outside.txt", std::nullopt},
      {"file_link", std::nullopt},
      {"file_link", std::nullopt, O_PATH},
      {"a/b/file.txt", root / "a" / "b" / "file.txt", O_PATH},
      {"a/../a/b/file.txt", std::nullopt},
      {"../outside.txt", std::nullopt},
      {"./a", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"a/missing", std::nullopt},
      {"a/b/file.txt/x", std::nullopt},
  };
  using Opener = UniqueFd (*)(int, const fs::path&, int, std::error_code&);
  // Runs the same table through both implementations, so they cannot drift apart in what they open
  // or refuse.
  for (Opener open : {Opener(&open_below), Opener(&open_below_by_components)}) {
    for (const auto& c : cases) {
      std::error_code ec;
      UniqueFd fd = open(folder.get(), c.relative, c.flags, ec);
      if (!c.opens) {
        EXPECT_FALSE(fd.valid()) << c.relative;
        EXPECT_TRUE(ec) << c.relative;
        continue;
      }
      ASSERT_TRUE(fd.valid()) << c.relative << ": " << ec.message();
      struct stat got {
      }, want{};
      ASSERT_EQ(::fstat(fd.get(), &got), 0);
      ASSERT_EQ(::stat(c.opens->c_str(), &want), 0);
      // The inode numbers are compared because a descriptor carries no name: the same number means
      // the expected entry was opened and not another one.
      EXPECT_EQ(got.st_ino, want.st_ino) << c.relative;
      // The flags in the table never ask for close-on-exec, so the openers must add it themselves;
      // otherwise child processes would inherit the descriptor.
      EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0) << c.relative;
    }
    std::error_code ec;
    // With O_PATH and O_NOFOLLOW the kernel opens a final link as an object instead of failing.
    // The refusal with ELOOP therefore has to hold for O_PATH as well as for O_RDONLY.
    for (int flags : {O_RDONLY, O_PATH}) {
      EXPECT_FALSE(open(folder.get(), "file_link", flags, ec).valid());
      EXPECT_EQ(ec.value(), ELOOP) << flags;
    }
    EXPECT_FALSE(open(folder.get(), "a/missing", O_RDONLY, ec).valid());
    EXPECT_EQ(ec.value(), ENOENT);
  }
}

// A copy killed part-way (a crash) leaves its bytes under a temporary name only, and the next copy to
// that file clears what a dead copy left, but not the file of a copy still running (it holds its lock)
// nor anything else of that pattern.
TEST(CopyFileExclusive, AKilledCopyLeavesNothingInTheWayOfTheNext) {
  testing::TempDir dir;
  const auto source = dir.path() / "source";
  std::string content(3 << 20, '\0');
  // The i * 7 part repeats every 256 bytes, and i / 4096 shifts it by one per block: byte 0 is 0
  // and byte 4096 is 1. A block that is skipped or swapped with its neighbour therefore changes
  // the content.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
  testing::write_file(source, content);
  fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const auto target = dir.path() / "model.gguf";

  // The copy runs in a process that is killed once its file passes 1 MiB of the 3 MiB source, so
  // none of its clean-up code gets to run.
  EXPECT_EQ(testing::run_killed_past_file_size(1 << 20,
                                               [&] {
                                                 std::error_code ec;
                                                 copy_file_exclusive(source, target, ec);
                                               }),
            SIGKILL);
  EXPECT_FALSE(fs::exists(target));
  auto left = names_in(dir.path());
  // The two names are the partial file and the source. The partial file holds exactly the 1 MiB
  // written before the kill.
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(left[0].starts_with(".model.gguf.partial-")) << left[0];
  EXPECT_EQ(fs::file_size(dir.path() / left[0]), 1u << 20);

  testing::write_file(dir.path() / ".model.gguf.partial-live01", "running");
  const int live = ::open((dir.path() / ".model.gguf.partial-live01").c_str(), O_RDONLY | O_CLOEXEC);
  // A flock lock belongs to the opened file and not to the process. The copy below opens this name
  // separately and so meets the lock, although both happen in one process.
  ASSERT_EQ(::flock(live, LOCK_EX), 0);
  // Near misses that must survive: a suffix of seven characters instead of six, the leftover of
  // another target, and a name without the leading dot. Clearing by prefix alone would delete the
  // first.
  for (const char* other :
       {".model.gguf.partial-longer1", ".other.gguf.partial-abcdef", "model.gguf.partial-abcdef"})
    testing::write_file(dir.path() / other, "not a leftover of this copy");

  std::error_code ec;
  copy_file_exclusive(source, target, ec);
  ::close(live);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_EQ(testing::read_file(target), content);
  // The mask can only be read by setting it, so it is set to 0 and put back at once. The target
  // gets the source's 0640 less the mask: 022 leaves 0640, and 077 leaves 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(target).permissions(), static_cast<fs::perms>(0640 & ~mask));
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{".model.gguf.partial-live01", ".model.gguf.partial-longer1",
                                      ".other.gguf.partial-abcdef", "model.gguf", "model.gguf.partial-abcdef",
                                      "source"}));

  // Never over a file that is there: the file stays, and no temporary either.
  testing::write_file(dir.path() / "mine", "mine");
  copy_file_exclusive(source, dir.path() / "mine", ec);
  EXPECT_EQ(ec.value(), EEXIST);
  EXPECT_EQ(testing::read_file(dir.path() / "mine"), "mine");
  // The six names listed above and "mine" make seven, so the refused copy left no temporary
  // behind.
  EXPECT_EQ(names_in(dir.path()).size(), 7u);
}

TEST(PathInside, KeepsOutsideInputInItsFolder) {
  testing::TempDir dir;
  const auto root = dir.path() / "workspace";
  fs::create_directories(root / "sub");
  fs::create_directory_symlink(dir.path(), root / "out");   // leads out
  fs::create_directory_symlink(root / "sub", root / "in");  // stays in
  // The expected path is lexical. "./a//b" is tidied to "a/b", but "in/x" keeps the link's name
  // and is not turned into "sub/x". Any ".." is refused, even in "a/../b", which would end up
  // inside. The text with a zero byte is built with its length, since it would otherwise stop
  // after "a".
  struct Case {
    std::string relative;
    std::optional<std::string> joined;  // relative to root
  } cases[] = {
      {"notes.txt", "notes.txt"},
      {"sub/new/deep.txt", "sub/new/deep.txt"},
      {"./a//b", "a/b"},
      {"in/x", "in/x"},
      {"", std::nullopt},
      {".", std::nullopt},
      {"sub/..", std::nullopt},
      {"../escape", std::nullopt},
      {"a/../../escape", std::nullopt},
      {"a/../b", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"out/x", std::nullopt},
      {"out", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = path_inside(root, c.relative);
    if (c.joined) {
      EXPECT_EQ(got, root / *c.joined) << c.relative;
    } else {
      EXPECT_EQ(got, std::nullopt) << c.relative;
    }
  }
  // A folder that does not exist yet gets the lexical checks.
  EXPECT_EQ(path_inside(dir.path() / "later", "a/b"), dir.path() / "later" / "a/b");
  // With no folder on disk there are no links to resolve, but climbing out is still refused from
  // the text alone.
  EXPECT_EQ(path_inside(dir.path() / "later", "../b"), std::nullopt);
}

}  // namespace
}  // namespace varno::platform
