// The adoption job on real files: a hard link on one volume, a copy across volumes, the reuse of an
// identical target, the retry after a copy killed part-way and each refusal with its text.
#include "ollama/adoption.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "ollama/test_store.h"
#include "support/faults.h"

namespace varno {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TestStore;

// Drives adopt_ollama_blob on real temporary folders and judges it by what is left on disk. A test
// writes a blob through TestStore, builds the request with inputs(), then calls the job directly
// where it should succeed or through error_of where a refusal text is expected. An equal inode
// proves a hard link; a different inode with equal bytes proves a copy. error_of gives an empty
// string when nothing is thrown, so an unexpected success fails the comparison with the text.
std::string error_of(const AdoptionInputs& in) {
  try {
    adopt_ollama_blob(in);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

ino_t inode(const fs::path& p) {
  struct stat st {};
  // A fatal ASSERT needs a void function, so a failed stat is only recorded here and the zeroed
  // struct then yields inode 0.
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// A folder on a second volume (tmpfs), removed afterwards; empty when there is none.
struct OtherVolume {
  OtherVolume() {
    std::error_code ec;
    if (!fs::is_directory("/dev/shm", ec)) return;
    // The process id keeps test processes that run at the same time out of each other's folder.
    path = fs::path("/dev/shm") / ("varno-adopt-" + std::to_string(::getpid()));
    fs::create_directories(path, ec);
    // An empty path is the signal for "no second volume": the test skips on it and the destructor
    // removes nothing.
    if (ec) path.clear();
  }
  ~OtherVolume() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  fs::path path;
};

class Adoption : public ::testing::Test {
 protected:
  AdoptionInputs inputs(const std::string& digest, bool copy = false) {
    return {store.blob_path(digest), library, "llama3", "latest", digest, copy};
  }
  testing::TempDir dir;
  // Built from dir, as library is below, so dir has to be declared first; it is also destroyed
  // last.
  TestStore store{dir.path() / "store"};
  fs::path library = dir.path() / "library";
  const std::string content = testing::gguf_with_arch("llama");
  void SetUp() override { fs::create_directories(library); }
};

TEST_F(Adoption, HardLinksOnTheSameVolumeAndReusesAnIdenticalTarget) {
  const std::string d = store.blob(content);
  const std::string target = adopt_ollama_blob(inputs(d));
  EXPECT_EQ(target, (library / "llama3-latest.gguf").string());
  EXPECT_EQ(inode(target), inode(store.blob_path(d)));

  // Again: the identical file is found and kept; upper-case digest and "sha256:" are accepted.
  std::string upper = "sha256:" + d;
  // The prefix is raised too, so the job receives " SHA256:", upper-case digits and a newline. The
  // cast matters because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto again = inputs(d);
  again.digest = " " + upper + "\n";
  EXPECT_EQ(adopt_ollama_blob(again), target);
  EXPECT_EQ(inode(target), inode(store.blob_path(d)));
}

TEST_F(Adoption, CopiesWhenAsked) {
  const std::string d = store.blob(content);
  const std::string target = adopt_ollama_blob(inputs(d, /*copy=*/true));
  EXPECT_EQ(read_file(target), content);
  EXPECT_NE(inode(target), inode(store.blob_path(d)));
  EXPECT_EQ(read_file(store.blob_path(d)), content);
}

TEST_F(Adoption, ACopyKilledPartWayDoesNotBlockTheRetry) {
  // Just over 3 MiB against the 1 MiB limit passed below, so the first copy cannot finish.
  const std::string big = content + std::string(3 << 20, 'b');
  const std::string d = store.blob(big);
  EXPECT_EQ(testing::run_killed_past_file_size(1 << 20, [&] { adopt_ollama_blob(inputs(d, /*copy=*/true)); }),
            SIGKILL);
  const std::string target = adopt_ollama_blob(inputs(d, /*copy=*/true));
  EXPECT_EQ(read_file(target), big);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(library)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"llama3-latest.gguf"});  // the dead copy's bytes went too
}

TEST_F(Adoption, RefusesWithItsTexts) {
  const std::string d = store.blob(content);
  const std::string other = testing::digest_of("other");

  EXPECT_EQ(error_of(inputs(other)), "blob not found: " + store.blob_path(other).string());

  auto bad_digest = inputs(d);
  // 63 digits, one short. The blob path stays valid, so only the digest can cause the refusal.
  bad_digest.digest = d.substr(1);
  EXPECT_EQ(error_of(bad_digest),
            "invalid Ollama digest '" + d.substr(1) + "' \u2014 expected a 64-char SHA-256");

  // The blob changed after the manifest was written.
  testing::write_file(store.blob_path(other), content);
  // The file named for the digest of "other" now holds bytes that hash to d, so both digests
  // appear in the text.
  EXPECT_EQ(error_of(inputs(other)), "blob hash mismatch: manifest digest " + other +
                                         " but content hashes to " + d + " \u2014 not adopting");
  EXPECT_FALSE(fs::exists(library / "llama3-latest.gguf"));

  // Something else at the target is left alone.
  testing::write_file(library / "llama3-latest.gguf", "mine");
  const std::string mine = testing::digest_of("mine");
  // Link and copy mode must give the same refusal; neither may overwrite the file.
  for (bool copy : {false, true}) {
    EXPECT_EQ(error_of(inputs(d, copy)),
              "a different file already exists at " + (library / "llama3-latest.gguf").string() + " (hash " +
                  mine + " \u2260 manifest digest " + d + ") \u2014 refusing to adopt over it");
  }
  EXPECT_EQ(read_file(library / "llama3-latest.gguf"), "mine");
}

TEST_F(Adoption, AcrossVolumesLinkFailsAndCopyWorks) {
  OtherVolume far;
  if (far.path.empty()) GTEST_SKIP() << "no second volume";
  TestStore far_store(far.path / "store");
  const std::string d = far_store.blob(content);
  AdoptionInputs in{far_store.blob_path(d), library, "m", "t", d, false};
  // Linking between file systems fails with EXDEV. The system's own message is looked up, as its
  // wording depends on the C library.
  EXPECT_EQ(error_of(in), "hard link failed (different volume? choose copy or relocate \u2014 OLL-4): " +
                              std::error_code(EXDEV, std::system_category()).message());
  EXPECT_FALSE(fs::exists(library / "m-t.gguf"));
  // Only the flag changes, so the success comes from the copy mode alone.
  in.copy = true;
  EXPECT_EQ(read_file(adopt_ollama_blob(in)), content);
}

}  // namespace
}  // namespace varno
