// The file work of adopting one Ollama blob into the model library: the SHA-256 check against the
// manifest's digest, then a hard link (same volume) or a copy (after a free-space check) at
// <library>/<name>-<tag>.gguf. It reads the whole blob, so it runs on the blocking pool. Plain functions
// without shared state; safe from any thread. Two adoptions of one model are not serialised: the second
// finds the identical file and reuses it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace varno {

struct AdoptionInputs {
  std::filesystem::path blob_path;
  std::filesystem::path library_dir;
  std::string name;
  std::string tag;
  std::string digest;  // as the scan gives it
  bool copy = false;   // true when the blob lies on another volume than the library
};

// Links or copies the blob and returns the target path as UTF-8 text; an identical file already at the
// target is reused. Throws varno::Error with the refusal's text; nothing is left behind on failure (a
// partly written copy is removed).
std::string adopt_ollama_blob(const AdoptionInputs& in);

// The SHA-256 of the file's bytes as 64 lower-case hex digits, read in 1 MiB pieces. Throws
// varno::Error when the file cannot be opened or read.
std::string hash_file_sha256(const std::filesystem::path& path);

}  // namespace varno
