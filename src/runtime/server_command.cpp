#include "runtime/server_command.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "gguf/gguf.h"

#ifndef VARNO_PROJECT_DIR
#define VARNO_PROJECT_DIR "."
#endif

namespace varno {
namespace {

// Flags whose effect the program settles itself: the model file, the fit's context size, GPU layers and
// cache types, the address the server binds, and the flags that would make it fetch a model of its own.
constexpr std::array<std::string_view, 18> kReservedKeys = {
    "-m",
    "-c",
    "-ngl",
    "--host",
    "--port",
    "--model",
    "--ctx-size",
    "--n-gpu-layers",
    "--cache-type-k",
    "--cache-type-v",
    "--gpu-layers",
    "-ctk",
    "-ctv",
    "-mu",
    "--model-url",
    "-hf",
    "--hf-repo",
    "--hf-file",
};

bool is_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

std::optional<std::filesystem::path> running_program_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty() || !exe.has_parent_path()) return std::nullopt;
  return exe.parent_path();
}

}  // namespace

ServerLocation current_server_location() {
  ServerLocation where;
  where.exe_dir = running_program_dir();
  where.source_dir = VARNO_PROJECT_DIR;
  if (const char* v = std::getenv("VARNO_LLAMA_SERVER"); v != nullptr && is_valid_utf8(v)) {
    where.env_override = std::string(v);
  }
  return where;
}

std::filesystem::path locate_llama_server(const ServerLocation& where) {
  std::vector<std::filesystem::path> candidates;
  if (where.exe_dir) {
    candidates.push_back(*where.exe_dir / "resources" / "binaries" / "llama" / kServerProgramName);
    candidates.push_back(*where.exe_dir / "binaries" / "llama" / kServerProgramName);
    candidates.push_back(*where.exe_dir / kServerProgramName);
  }
  candidates.push_back(where.source_dir / "binaries" / "llama" / kServerProgramName);
  for (const auto& c : candidates) {
    if (is_file(c)) return c;
  }
  if (where.env_override) return *where.env_override;
  return kServerProgramName;
}

std::vector<std::string> filter_reserved_args(const std::vector<std::string>& args) {
  std::vector<std::string> kept;
  bool skip_next = false;
  for (const auto& item : args) {
    if (skip_next) {
      skip_next = false;
      continue;
    }
    const auto eq = item.find('=');
    const std::string_view key = std::string_view(item).substr(0, eq);
    if (std::find(kReservedKeys.begin(), kReservedKeys.end(), key) != kReservedKeys.end()) {
      logger("varno::runtime")
          ->warn("ignoring reserved runtimeArg that would override fit/binding: {}", item);
      if (eq == std::string::npos) skip_next = true;
      continue;
    }
    kept.push_back(item);
  }
  return kept;
}

bool model_supports_tools(const std::filesystem::path& model_path) {
  try {
    const GgufFile file = read_gguf_header(model_path);
    const auto it = file.metadata.find("tokenizer.chat_template");
    if (it == file.metadata.end()) return false;
    const std::string* text = it->second.as_string();
    if (text == nullptr) return false;
    // ASCII folding is enough here: no character outside ASCII lower-cases to one of the letters of
    // "tool_call" or "tools", so Unicode lower-casing finds exactly the same matches.
    const std::string lower = ascii_lower(*text);
    return lower.find("tool_call") != std::string::npos || lower.find("tools") != std::string::npos;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<std::string> build_server_args(const LaunchSettings& s, bool supports_tools) {
  std::vector<std::string> args = {
      "-m",        s.model_path,
      "-ngl",      std::to_string(s.n_gpu_layers),
      "-c",        std::to_string(s.context_length),
      "--host",    "127.0.0.1",
      "--port",    std::to_string(s.port),
      "--metrics",
  };
  if (s.kv_type_bytes == 1) {
    args.insert(args.end(), {"--cache-type-k", "q8_0", "--cache-type-v", "q8_0"});
  }
  for (auto& a : filter_reserved_args(s.runtime_args)) args.push_back(std::move(a));
  if (supports_tools) args.push_back("--jinja");
  return args;
}

}  // namespace varno
