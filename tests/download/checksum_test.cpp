/*
 * Checks the rules for a SHA-256 pin, the ways of hashing a file and the texts for HTTP statuses
 * against fixed values. Pinning is a question of form: 64 characters after trimming that do not
 * begin as a placeholder. Matching then compares the trimmed pin with a digest, whatever its case.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/sha256.h"
#include "download/http_status.h"
#include "support/temp_home.h"

namespace varno {
namespace {

// The SHA-256 digest of the three bytes "abc", used both as a well-formed pin and as a known
// result.
const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Checksum, PinningRule) {
  // In the last two cases substr() drops as many characters as the word in front adds (11 and 4),
  // so the pin still has 64 and is refused for its beginning, not its length.
  struct Case {
    std::string pin;
    bool pinned;
  } cases[] = {
      {kAbc, true},
      {"  " + kAbc + "\n", true},
      {"\xE3\x80\x80" + kAbc, true},  // ideographic space is white space
      {"BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", true},
      {std::string(64, 'z'), true},  // the characters are not examined
      {"", false},
      {"   ", false},
      {kAbc.substr(1), false},
      {kAbc + "0", false},
      {"placeholder" + kAbc.substr(11), false},
      {"TODO" + kAbc.substr(4), false},
  };
  for (const auto& c : cases) EXPECT_EQ(checksum_is_pinned(c.pin), c.pinned) << c.pin;
}

TEST(Checksum, PinMatchesDigestTrimmedAndIgnoringCase) {
  EXPECT_TRUE(checksum_matches(kAbc, kAbc));
  EXPECT_TRUE(checksum_matches(" BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD\t", kAbc));
  EXPECT_FALSE(checksum_matches(kAbc.substr(0, 63) + "e", kAbc));
  EXPECT_FALSE(checksum_matches("", kAbc));
}

TEST(Checksum, WholeFilePrefixAndStreamAgree) {
  testing::TempDir dir;
  const auto file = dir.path() / "f.bin";
  // 17 bytes over 3 MiB, so reading in blocks of a power of two ends with a short block.
  std::string content(3 * (1 << 20) + 17, '\0');
  // The values repeat every 251 bytes, a prime, so a block that is skipped or read twice changes
  // the digest.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 % 251);
  testing::write_file(file, content);

  Sha256 streamed;
  streamed.update(content.data(), content.size());
  const std::string whole = streamed.finish();
  EXPECT_EQ(sha256_file(file), whole);

  Sha256 resumed;
  const size_t split = (1 << 20) + 5;
  // The file supplies the first 1048581 bytes and memory the other 2097164, as when a partial
  // download is continued.
  hash_file_prefix(file, split, resumed);
  resumed.update(content.data() + split, content.size() - split);
  EXPECT_EQ(resumed.finish(), whole);

  testing::write_file(dir.path() / "abc", "abc");
  EXPECT_EQ(sha256_file(dir.path() / "abc"), kAbc);
  // Four bytes are asked of a three-byte file: a prefix that is too short is an error, not a
  // shorter hash.
  EXPECT_THROW(hash_file_prefix(dir.path() / "abc", 4, resumed), std::exception);
  EXPECT_THROW(sha256_file(dir.path() / "missing"), std::exception);
}

TEST(HttpStatus, MessagesCarryTheReasonPhrase) {
  EXPECT_EQ(http_status_message(404), "HTTP 404 Not Found");
  EXPECT_EQ(http_status_message(416), "HTTP 416 Range Not Satisfiable");
  EXPECT_EQ(http_status_message(503), "HTTP 503 Service Unavailable");
  EXPECT_EQ(http_status_message(599), "HTTP 599 <unknown status code>");
}

}  // namespace
}  // namespace varno
