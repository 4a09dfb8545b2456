// SHA-256 of model files: an incremental digest fed as bytes arrive, the digest of a whole file read in
// 1 MiB pieces, and the pinned-checksum rules (is a catalog checksum pinned at all; does a pin match a
// digest). A `Sha256` belongs to one thread at a time; the functions are safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace varno {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  // Starts over, as if nothing had been fed.
  void reset();
  // The digest of everything fed since the last reset, as 64 lower-case hex digits. Resets.
  std::string finish();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

// Feeds the first `length` bytes of the file at `path` to `digest`, reading 1 MiB at a time. Throws
// varno::Error when the file cannot be opened or read, or is shorter than `length`.
void hash_file_prefix(const std::filesystem::path& path, std::uint64_t length, Sha256& digest);

// The whole file's digest, read start to end with one 1 MiB buffer. Throws varno::Error on failure.
std::string sha256_file(const std::filesystem::path& path);

// A catalog checksum is pinned when, trimmed of white space and lower-cased, it is 64 bytes long and
// contains neither "todo" nor "placeholder".
bool checksum_is_pinned(std::string_view pinned);

// The pinned text, trimmed and with A to F lower-cased, equals the computed lower-case digest.
bool checksum_matches(std::string_view pinned, std::string_view digest);

}  // namespace varno
