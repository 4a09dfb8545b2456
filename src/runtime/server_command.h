// How the inference server is started: where its program is found, and the argument vector built from
// the fit-derived settings, the model's own extra arguments and its chat template. Pure functions apart
// from the file-system and environment reads they name; safe to call from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/origins.h"

namespace varno {

// The settings of one server start, as the start and load endpoints pass them.
struct LaunchSettings {
  std::string model_path;
  std::string model_id;
  std::string quant_label;
  std::int32_t n_gpu_layers = 0;
  // Keeps the output layer's matrix on the processor whatever the layer count (the model load sets it
  // when the fit's GPU budget has no room for it).
  bool output_on_processor = false;
  std::uint32_t context_length = 0;
  std::uint16_t port = 0;
  // 1 asks for 8-bit (q8_0) key and value caches; every other value keeps the server's default.
  std::uint8_t kv_type_bytes = 2;
  std::vector<std::string> runtime_args;
  // The one browser origin whose pages may read the server's answers (CORS): the program's interface
  // that started it (see server_cors_origin), the window's unless a start says otherwise.
  std::string cors_origin{kWindowOrigin};
};

// Where the program is looked for, in order: three places beside the running program, then the source
// tree's binaries folder fixed at build time (not in a build for packaging); then `env_override`
// (VARNO_LLAMA_SERVER), untested; then the bare name, which the system's search path resolves.
struct ServerLocation {
  std::optional<std::filesystem::path> exe_dir;     // none when the running program's folder is unknown
  std::optional<std::filesystem::path> source_dir;  // none in a build for packaging
  std::optional<std::string> env_override;
};

inline constexpr const char* kServerProgramName = "llama-server";

// The variable that hands the server its key. The key keeps pages and other origins off the server; it
// travels in the server's environment, never on its command line, so it stays out of the process's
// cmdline in /proc. It does not shut out local programs: they can ask the API for it (GET
// /api/runtime/key), which has the local reach it always had.
inline constexpr std::string_view kServerKeyVariable = "LLAMA_API_KEY";
// Set, it keeps ggml's crash handler from attaching a debugger and printing its output as the last lines.
inline constexpr std::string_view kNoBacktraceVariable = "GGML_NO_BACKTRACE";
// The request headers the interface's direct road sends to the server.
inline constexpr const char* kServerCorsHeaders = "Authorization, Content-Type";
// The server's tensor override ("-ot") that keeps the output layer's matrix, or the token embedding that
// stands in for it, in system memory; the input embedding always lives there.
inline constexpr const char* kOutputOnProcessorOverride = "^(output|token_embd)\\.=CPU";

// The folder of the running program, the build's source folder (source_tree_folder) and
// VARNO_LLAMA_SERVER (when valid UTF-8).
ServerLocation current_server_location();
std::filesystem::path locate_llama_server(const ServerLocation& where);

// The model's extra arguments without the ones that would override the fit's settings, the model file,
// where, under what path or in what scheme the server answers (its host, port, socket, path prefix,
// TLS), make it fetch anything (every hub, URL and repository flag, every model preset) or reach
// another machine (RPC), or decide who may use it (its key, CORS, web page, built-in tools, file
// serving): a reserved flag is dropped with a warning, and, when it takes a value and is written without
// "=", the item after it (its value) too. A long flag is recognised with "_" in place of "-", as the
// server reads it. Flags that only read or write local files (a grammar, a log, a template, a LoRA) stay.
std::vector<std::string> filter_reserved_args(const std::vector<std::string>& args);

// True when the model file's "tokenizer.chat_template" is a string that mentions "tool_call" or "tools"
// in any letter case. An unreadable file or a missing template gives false.
bool model_supports_tools(const std::filesystem::path& model_path);

// The CORS origin of a server started by a request with `origin` (its Origin header): that origin when
// it is one of the program's own (`dev` adds the development server's), else the window's.
std::string server_cors_origin(const std::optional<std::string_view>& origin, bool dev);

// The whole argument vector after the program name.
std::vector<std::string> build_server_args(const LaunchSettings& settings, bool supports_tools);

// The inherited variables a start leaves out of the server's environment: those the server would read as
// a reserved setting (see filter_reserved_args), as a second model to load beside the program's (a draft
// model, a projector), or as a switch that changes what it is or moves it (a backend library of its
// own, a cloud mode, a router's hand-off). Names are matched whole and in their letter case, as the
// server reads them.
std::vector<std::string> reserved_server_variables();

// The environment entries the server gets on top of what it inherits: its key, and no debugger run by
// its crash handler, so that the last lines of a server that aborts are its own.
std::vector<std::string> build_server_env(const std::string& api_key);

}  // namespace varno
