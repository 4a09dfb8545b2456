#include "ollama/adoption.h"

#include <fmt/format.h>

#include <system_error>

#include "base/error.h"
#include "base/sha256.h"
#include "base/text.h"
#include "base/utf8.h"
#include "library/paths.h"
#include "ollama/store_scan.h"
#include "platform/contained_path.h"
#include "platform/exclusive_copy.h"
#include "platform/volume.h"

namespace fs = std::filesystem;

namespace varno {
namespace {

bool exists_following_links(const fs::path& p) {
  std::error_code ec;
  const fs::file_status st = fs::status(p, ec);
  return !ec && fs::exists(st);
}

// Trimmed, lower-cased and without "sha256:"; must then be 64 hex digits.
std::string expected_digest(const std::string& digest) {
  std::string d = strip_sha256_prefix(ascii_lower(trim_white_space(digest)));
  if (!is_sha256_hex(d))
    throw Error(fmt::format("invalid Ollama digest '{}' \u2014 expected a 64-char SHA-256", digest));
  return d;
}

void copy_blob(const fs::path& blob, const fs::path& target) {
  std::error_code ec;
  const std::uint64_t need = fs::file_size(blob, ec);
  if (ec) throw Error(ec.message());
  // What a copy that died with its process left beside the target holds space this copy may need.
  platform::remove_abandoned_copies(target);
  const std::uint64_t free = free_space_at_path(target);
  if (free < need)
    throw Error(
        fmt::format("insufficient disk to copy: need {} bytes, {} free on target volume", need, free));
  // Whatever part of the copy was written goes; a file that was already there is not ours to remove.
  platform::copy_file_exclusive(blob, target, ec);
  if (ec) throw Error(ec.message());
}

}  // namespace

std::string hash_file_sha256(const fs::path& path) {
  return sha256_file(path);
}

std::string adopt_ollama_blob(const AdoptionInputs& in) {
  if (!exists_following_links(in.blob_path))
    throw Error("blob not found: " + to_valid_utf8(in.blob_path.string()));

  const std::string expected = expected_digest(in.digest);
  const std::string actual = hash_file_sha256(in.blob_path);
  if (actual != expected)
    throw Error(
        fmt::format("blob hash mismatch: manifest digest {} but content hashes to {} \u2014 not adopting",
                    expected, actual));

  // Name and tag come from the store's own file names; still, the result must be one file in the library.
  const std::string file_name = fmt::format("{}-{}.gguf", in.name, in.tag);
  const auto target = platform::path_inside(in.library_dir, file_name);
  if (!target || target->filename() != fs::path(file_name))
    throw Error("refusing to adopt to a file outside the library: " + to_valid_utf8(file_name));
  const std::string target_text = to_valid_utf8(target->string());

  if (exists_following_links(*target)) {
    const std::string existing = hash_file_sha256(*target);
    if (existing == expected) return target_text;
    throw Error(
        fmt::format("a different file already exists at {} (hash {} \u2260 manifest digest {}) \u2014 "
                    "refusing to adopt over it",
                    target_text, existing, expected));
  }

  if (in.copy) {
    copy_blob(in.blob_path, *target);
  } else {
    std::error_code ec;
    platform::hard_link(in.blob_path, *target, ec);
    if (ec)
      throw Error("hard link failed (different volume? choose copy or relocate \u2014 OLL-4): " +
                  ec.message());
  }
  return target_text;
}

}  // namespace varno
