// Reading the local Ollama store: where it is, and one `OllamaModel` per distinct model blob that a
// manifest of the default registry points to. The store is read only, never written, and every call
// reads it afresh. Plain functions without shared state; safe from any thread (the scan blocks on file
// reads, so callers keep it short or off the asynchronous workers when the store is large).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ollama/ollama_model.h"

namespace varno {

// `OLLAMA_MODELS` when it is set, valid UTF-8 and names a path that exists (links followed); else
// <profile folder>/.ollama/models. Nothing when no profile folder can be found.
std::optional<std::filesystem::path> ollama_store_root();

// `text` with every occurrence of "sha256:" removed; nothing else changes.
std::string strip_sha256_prefix(std::string_view text);

// True when `digest` is exactly 64 ASCII hex digits (either letter case).
bool is_sha256_hex(std::string_view digest);

// Every model blob the store's manifests name, in walk order, the first tag of a blob winning.
// `library_probe` is any path inside the model library: `sameVolumeAsLibrary` compares its volume with
// the blob's. Never fails: unusable manifests are passed over, a missing store gives an empty list.
// A digest that is not "sha256:" with 64 hex digits is passed over too, so that no manifest text can
// name a file outside the store's blob folder.
std::vector<OllamaModel> scan_ollama_store(const std::filesystem::path& library_probe);

// scan_ollama_store over an explicit store root (what the scan does after locating the store).
std::vector<OllamaModel> scan_ollama_store_at(const std::filesystem::path& root,
                                              const std::filesystem::path& library_probe);

}  // namespace varno
