#include "runtime/server_command.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <system_error>

#include "api/origins.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "gguf/gguf.h"
#include "platform/module_loader.h"
#include "platform/source_tree.h"

namespace varno {
namespace {

// Flags whose effect the program settles itself: the model file, the fit's context size, GPU layers and
// cache types, where and under what path and scheme the server answers, the flags that would make it
// fetch anything of its own (a model, a draft model, a projector) or reach other machines, and who may use
// it (its key, its CORS answers, its web page, its own tools and file serving). A flag that takes a value
// has it in the next item unless written with "=". Whole families are recognised by rule
// (reserved_family); this list holds the rest, each spelling the server knows.
struct ReservedFlag {
  std::string_view name;
  bool takes_value;
};
constexpr ReservedFlag kReservedFlags[] = {
    {"-m", true},
    {"-c", true},
    {"-ngl", true},
    {"--host", true},
    {"--port", true},
    {"--model", true},
    {"--ctx-size", true},
    {"--n-gpu-layers", true},
    {"--cache-type-k", true},
    {"--cache-type-v", true},
    {"--gpu-layers", true},
    {"-ctk", true},
    {"-ctv", true},
    {"-mu", true},
    {"-mmu", true},
    {"-dr", true},
    {"--rpc", true},
    {"--reuse-port", false},
    {"--api-prefix", true},
    {"--api-key", true},
    {"--api-key-file", true},
    {"--cors-origins", true},
    {"--cors-methods", true},
    {"--cors-headers", true},
    {"--cors-credentials", false},
    {"--no-cors-credentials", false},
    {"--path", true},
    {"--ui", false},
    {"--webui", false},
    {"--no-ui", false},
    {"--no-webui", false},
    {"--ui-config", true},
    {"--webui-config", true},
    {"--ui-config-file", true},
    {"--webui-config-file", true},
    {"--ui-mcp-proxy", false},
    {"--webui-mcp-proxy", false},
    {"--no-ui-mcp-proxy", false},
    {"--no-webui-mcp-proxy", false},
    {"--tools", true},
    {"--tools-runtime", true},
    {"--mcp-servers-config", true},
    {"--mcp-servers-json", true},
    {"-ag", false},
    {"--agent", false},
    {"-no-ag", false},
    {"--no-agent", false},
};

// The environment variables the server reads in place of a reserved flag, as its option table names
// them (a switch that can be turned off is also read as LLAMA_ARG_NO_<name>); those of the flags that
// load a second model, which an inherited variable would load beside every model the program starts,
// outside its fit (as a model's own argument the flag stays); then the server's own variables that
// change what it is or move it: a library loaded beside its own backends, a cloud mode that takes
// another port and health route (AIP_*), and the router's hand-off that makes it a router's child,
// which downloads or reports to another port.
constexpr std::string_view kReservedVariables[] = {
    // The fit's settings and the model file.
    "LLAMA_ARG_MODEL",
    "LLAMA_ARG_CTX_SIZE",
    "LLAMA_ARG_N_GPU_LAYERS",
    "LLAMA_ARG_CACHE_TYPE_K",
    "LLAMA_ARG_CACHE_TYPE_V",
    // What would fetch: the hub, its token, every URL and repository.
    "LLAMA_ARG_MODEL_URL",
    "LLAMA_ARG_DOCKER_REPO",
    "LLAMA_ARG_HF_REPO",
    "LLAMA_ARG_HF_FILE",
    "HF_TOKEN",
    "LLAMA_ARG_SPEC_DRAFT_HF_REPO",
    "LLAMA_ARG_MMPROJ_URL",
    "LLAMA_ARG_MODELS_PRESET",
    // Where, under what path and in what scheme the server answers.
    "LLAMA_ARG_HOST",
    "LLAMA_ARG_PORT",
    "LLAMA_ARG_REUSE_PORT",
    "LLAMA_ARG_API_PREFIX",
    "LLAMA_ARG_SSL_KEY_FILE",
    "LLAMA_ARG_SSL_CERT_FILE",
    // Other machines it would reach.
    "LLAMA_ARG_RPC",
    // Who may use it: its key, its CORS answers, its web page, its own tools and file serving.
    "LLAMA_API_KEY",
    "LLAMA_ARG_API_KEY_FILE",
    "LLAMA_ARG_CORS_ORIGINS",
    "LLAMA_ARG_CORS_METHODS",
    "LLAMA_ARG_CORS_HEADERS",
    "LLAMA_ARG_CORS_CREDENTIALS",
    "LLAMA_ARG_NO_CORS_CREDENTIALS",
    "LLAMA_ARG_STATIC_PATH",
    "LLAMA_ARG_UI",
    "LLAMA_ARG_NO_UI",
    "LLAMA_ARG_UI_CONFIG",
    "LLAMA_ARG_UI_CONFIG_FILE",
    "LLAMA_ARG_UI_MCP_PROXY",
    "LLAMA_ARG_NO_UI_MCP_PROXY",
    "LLAMA_ARG_TOOLS",
    "LLAMA_ARG_TOOLS_RUNTIME",
    "LLAMA_ARG_MCP_SERVERS_CONFIG",
    "LLAMA_ARG_MCP_SERVERS_JSON",
    "LLAMA_ARG_AGENT",
    "LLAMA_ARG_NO_AGENT",
    // A second model beside every model: the draft model and the projector.
    "LLAMA_ARG_SPEC_DRAFT_MODEL",
    "LLAMA_ARG_MMPROJ",
    // The server's own switches outside its option table: a backend library from any path (other
    // devices than the fit's, the RPC backend's connections), the cloud mode, the router's hand-off.
    "GGML_BACKEND_PATH",
    "AIP_MODE",
    "AIP_HTTP_PORT",
    "AIP_HEALTH_ROUTE",
    "AIP_PREDICT_ROUTE",
    "LLAMA_SERVER_ROUTER_PORT",
    "LLAMA_SERVER_CHILD_MODE",
};

// The words of a long flag, the parts of its name between "-".
std::vector<std::string_view> words_of(std::string_view long_flag) {
  std::vector<std::string_view> words;
  std::string_view rest = long_flag.substr(2);
  while (!rest.empty()) {
    const auto dash = rest.find('-');
    words.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  return words;
}

// The reserved families, by the names the server's release gives them:
// - the hub and downloads: every short flag that begins "-hf" (-hf, -hfr, -hff, -hft, -hfd, -hfrd) and
//   every long flag with a word "hf", "url" or "repo" (--hf-repo, --hf-file, --hf-token,
//   --hf-repo-draft, --spec-draft-hf, --model-url, --mmproj-url, --docker-repo);
// - presets, which name a model on the hub and a port of their own: every long flag whose last word is
//   "default" or "spec" (--gpt-oss-20b-default, --fim-qwen-7b-spec, ...), and every one with a word
//   "preset" (--models-preset); --spec-default is no preset of a model but the server's own n-gram draft
//   settings, which fetch nothing, and stays allowed;
// - the scheme the server answers in: every long flag whose first word is "ssl".
// All of them take a value but the presets of the second family.
std::optional<bool> reserved_family(std::string_view key) {
  if (key.rfind("--", 0) != 0) {
    if (key.rfind("-hf", 0) == 0) return true;
    return std::nullopt;
  }
  const auto words = words_of(key);
  if (words.empty()) return std::nullopt;
  for (const auto word : words) {
    if (word == "hf" || word == "url" || word == "repo" || word == "preset") return true;
  }
  if (words.size() > 1 && (words.back() == "default" || words.back() == "spec") && key != "--spec-default") {
    return false;
  }
  if (words.front() == "ssl") return true;
  return std::nullopt;
}

// The flag an item names as the server reads it: the text before the first "=", with "_" read as "-"
// in a long flag (the server takes "--api_key" for "--api-key").
std::string flag_of(std::string_view item) {
  std::string key(item.substr(0, item.find('=')));
  if (key.rfind("--", 0) == 0) std::replace(key.begin(), key.end(), '_', '-');
  return key;
}

// Whether `key` is reserved, and if so whether it takes a value.
std::optional<bool> reserved_flag(std::string_view key) {
  for (const auto& flag : kReservedFlags) {
    if (flag.name == key) return flag.takes_value;
  }
  return reserved_family(key);
}

bool is_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

std::optional<std::filesystem::path> running_program_dir() {
  std::error_code ec;
  std::filesystem::path folder = platform::program_folder(ec);
  if (folder.empty()) return std::nullopt;
  return folder;
}

}  // namespace

ServerLocation current_server_location() {
  ServerLocation where;
  where.exe_dir = running_program_dir();
  where.source_dir = source_tree_folder();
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
  if (where.source_dir) candidates.push_back(*where.source_dir / "binaries" / "llama" / kServerProgramName);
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
    if (const auto takes_value = reserved_flag(flag_of(item))) {
      logger("varno::runtime")
          ->warn("ignoring reserved runtimeArg that would override fit/binding: {}", item);
      if (*takes_value && item.find('=') == std::string::npos) skip_next = true;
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

std::string server_cors_origin(const std::optional<std::string_view>& origin, bool dev) {
  if (origin && is_allowed_origin(*origin, dev)) return std::string(*origin);
  return std::string(kWindowOrigin);
}

std::vector<std::string> build_server_args(const LaunchSettings& s, bool supports_tools) {
  std::vector<std::string> args = {"-m", s.model_path, "-ngl", std::to_string(s.n_gpu_layers)};
  if (s.output_on_processor) args.insert(args.end(), {"-ot", kOutputOnProcessorOverride});
  args.insert(args.end(), {
                              "-c",
                              std::to_string(s.context_length),
                              "--host",
                              "127.0.0.1",
                              "--port",
                              std::to_string(s.port),
                              "--metrics",
                          });
  // Only the interface that started the server may read its answers from a browser, and only with the
  // key (its request names it in Authorization, which a "*" of allowed headers does not cover); the
  // server's own web page stays off.
  args.insert(args.end(),
              {"--cors-origins", s.cors_origin, "--cors-headers", kServerCorsHeaders, "--no-webui"});
  if (s.kv_type_bytes == 1) {
    args.insert(args.end(), {"--cache-type-k", "q8_0", "--cache-type-v", "q8_0"});
  }
  for (auto& a : filter_reserved_args(s.runtime_args)) args.push_back(std::move(a));
  if (supports_tools) args.push_back("--jinja");
  return args;
}

std::vector<std::string> reserved_server_variables() {
  return {std::begin(kReservedVariables), std::end(kReservedVariables)};
}

std::vector<std::string> build_server_env(const std::string& api_key) {
  return {std::string(kServerKeyVariable) + "=" + api_key, std::string(kNoBacktraceVariable) + "=1"};
}

}  // namespace varno
