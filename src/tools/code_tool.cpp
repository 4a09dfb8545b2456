#include "tools/code_tool.h"

#include <filesystem>
#include <optional>
#include <system_error>

#include "base/error.h"
#include "base/runtime.h"
#include "base/text.h"
#include "base/utf8.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/temporary_file.h"
#include "tools/text_util.h"

namespace fs = std::filesystem;

// GCC 12 reports a false mismatched-new-delete on the frame of the coroutine below.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace varno {

using platform::os_error_text;

namespace {

constexpr size_t kOutputCap = 65536;

bool accepted_language(std::string_view lang) {
  return equals_ignore_case(lang, "python") || equals_ignore_case(lang, "python3");
}

bool probe(const char* name) {
  platform::SpawnOptions opts;
  opts.program = name;
  opts.args = {"--version"};
  try {
    return platform::run_to_end(opts, std::chrono::minutes(5), 4096).exit_status == 0;
  } catch (const std::exception&) {
    return false;
  }
}

// Picks the interpreter and runs the script, on the blocking pool so no worker waits for the child.
struct RunJob {
  platform::SpawnOptions options;  // all but the program
  std::chrono::milliseconds limit;
  struct Outcome {
    std::string python;
    std::optional<std::string> launch_error;
    platform::RunResult run;
  };
  Outcome operator()() const {
    Outcome out;
    out.python = find_python();
    platform::SpawnOptions spawn = options;
    spawn.program = out.python;
    try {
      out.run = platform::run_to_end(spawn, limit, kOutputCap);
    } catch (const std::exception& e) {
      // The process layer names the program itself; keep only the system's reason.
      std::string text = e.what();
      std::string prefix = "failed to start " + out.python + ": ";
      if (text.starts_with(prefix)) text.erase(0, prefix.size());
      out.launch_error = text;
    }
    return out;
  }
};

void append_stream(std::string& out, const std::string& bytes, const char* note) {
  std::string text = to_valid_utf8(bytes);
  if (!has_non_space(text)) return;
  out += trim_unicode_end(text);
  if (bytes.size() >= kOutputCap) out += note;
  out += "\n";
}

}  // namespace

std::string find_python() {
  if (probe("python3")) return "python3";
  if (probe("python")) return "python";
  return "python3";
}

boost::asio::awaitable<ToolResult> code_tool(std::string language, std::string source, const ToolContext& ctx,
                                             std::chrono::milliseconds limit) {
  if (!accepted_language(language)) {
    co_return ToolResult::failure("unsupported language '" + language + "'; only python is supported in v1");
  }
  if (!ctx.workspace)
    co_return ToolResult::failure("no workspace folder is attached; code execution is workspace-scoped");
  std::error_code ec;
  fs::path dir = fs::canonical(*ctx.workspace, ec);
  if (ec) co_return ToolResult::failure("workspace folder is unavailable: " + os_error_text(ec));

  // The script, created exclusively with owner-only rights, goes on every way out.
  fs::path tmp = fs::temp_directory_path(ec);
  platform::TemporaryFile script;
  if (!ec) script = platform::TemporaryFile::create(tmp, "varno-code-", ".py", ec);
  if (!ec) script.replace_content(source, ec);
  if (ec) co_return ToolResult::failure("failed to stage script: " + os_error_text(ec));
  platform::SpawnOptions options;
  options.args = {"-I", script.path().string()};
  options.working_dir = dir;
  // The limit ends every process the run started, also one that left the process group or session.
  options.guarded = true;
  RunJob job{std::move(options), limit};
  RunJob::Outcome outcome = co_await run_blocking(std::move(job));
  if (outcome.launch_error) {
    co_return ToolResult::failure("failed to launch " + outcome.python + ": " + *outcome.launch_error);
  }
  const platform::RunResult& run = outcome.run;
  if (run.timed_out) co_return ToolResult::failure("code execution timed out after 30s");

  std::string text;
  append_stream(text, run.out, "\n[stdout truncated]");
  if (has_non_space(to_valid_utf8(run.err))) {
    text += "[stderr]\n";
    append_stream(text, run.err, "\n[stderr truncated]");
  }
  text += "[exit code " + std::to_string(static_cast<int32_t>(run.exit_status)) + "]";
  co_return ToolResult::success(std::move(text));
}

}  // namespace varno
