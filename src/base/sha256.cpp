/*
 * Computes SHA-256 through OpenSSL's EVP interface, from bytes fed in pieces or from files, and
 * compares digests with pinned text. A Sha256 is started by its constructor and again by finish,
 * so one object can produce several digests in turn. Both file functions share one read loop that
 * feeds a digest without finishing it, so after hash_file_prefix the caller can go on adding the
 * bytes that follow.
 */
#include "base/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace varno {
namespace {

constexpr std::size_t kReadBuffer = 1 << 20;

// Reads the file from its start into `digest`: everything, or the first `limit` bytes.
std::uint64_t hash_from_start(const std::filesystem::path& path, std::optional<std::uint64_t> limit,
                              Sha256& digest) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw Error(path.string() + ": " + std::strerror(errno));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  std::vector<char> buffer(kReadBuffer);
  std::uint64_t total = 0;
  while (!limit || total < *limit) {
    std::size_t want = buffer.size();
    // The loop condition keeps total below the limit, so the subtraction cannot wrap. For a limit
    // of 1,572,864 the first read asks for 1,048,576 bytes and, if that is filled, the second for
    // 524,288.
    if (limit && *limit - total < want) want = static_cast<std::size_t>(*limit - total);
    ssize_t n = ::read(fd.get(), buffer.data(), want);
    if (n < 0) {
      // A signal arrived before any byte was read; the same read is tried again.
      if (errno == EINTR) continue;
      throw Error(path.string() + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    digest.update(buffer.data(), static_cast<std::size_t>(n));
    total += static_cast<std::uint64_t>(n);
  }
  return total;
}

}  // namespace

// EVP_MD_CTX_free accepts null, so this also holds when the allocation in the constructor fails.
struct Sha256::Context {
  EVP_MD_CTX* md = nullptr;
  ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Context>()) {
  ctx_->md = EVP_MD_CTX_new();
  if (ctx_->md == nullptr) throw Error("SHA-256: out of memory");
  reset();
}

// Defaulted here because unique_ptr needs the complete Context to delete it.
Sha256::~Sha256() = default;

void Sha256::reset() {
  if (EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) throw Error("SHA-256: cannot start a digest");
}

void Sha256::update(const void* data, std::size_t size) {
  if (size == 0) return;
  if (EVP_DigestUpdate(ctx_->md, data, size) != 1) throw Error("SHA-256: digest update failed");
}

std::string Sha256::finish() {
  unsigned char raw[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_->md, raw, &len) != 1) throw Error("SHA-256: digest failed");
  std::string hex = hex_lower(std::string_view(reinterpret_cast<const char*>(raw), len));
  reset();
  return hex;
}

void hash_file_prefix(const std::filesystem::path& path, std::uint64_t length, Sha256& digest) {
  const std::uint64_t read = hash_from_start(path, length, digest);
  // By now the digest has taken in the bytes that were read; reset it before using it again after
  // this error.
  if (read != length) {
    throw Error(path.string() + ": file ended after " + std::to_string(read) + " of " +
                std::to_string(length) + " bytes");
  }
}

std::string sha256_file(const std::filesystem::path& path) {
  Sha256 digest;
  hash_from_start(path, std::nullopt, digest);
  return digest.finish();
}

bool checksum_is_pinned(std::string_view pinned) {
  const std::string text = ascii_lower(trim_white_space(pinned));
  return !text.empty() && text.find("todo") == std::string::npos &&
         text.find("placeholder") == std::string::npos && text.size() == 64;
}

bool checksum_matches(std::string_view pinned, std::string_view digest) {
  // Only the pin is normalised, so `digest` must already be lower-case, as finish returns it.
  return ascii_lower(trim_white_space(pinned)) == digest;
}

}  // namespace varno
