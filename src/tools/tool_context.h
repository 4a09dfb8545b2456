// What the tools of one agent turn may use. The agent loop builds one per turn and hands it by
// reference to `tool_schemas` and to every `run_tool` call; the tools only read it. Not synchronised:
// it is read by the one task of its turn.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace varno {

class Database;

struct ToolContext {
  // The turn's workspace folder; absent means no file tools and no code tool.
  std::optional<std::filesystem::path> workspace;
  // The user's selection, unchanged; an empty text counts as present.
  std::optional<std::string> selection;
  // For the network-log rows of the web tools; may be null (then nothing is recorded).
  std::shared_ptr<Database> db;
  // True when `workspace` is the chat session's automatic folder.
  bool auto_workspace = false;
  // The web tools may send requests.
  bool web_enabled = false;
};

// The outcome of one tool call: a success text or a failure text, never an exception.
struct ToolResult {
  bool ok = false;
  std::string text;

  static ToolResult success(std::string text) { return {true, std::move(text)}; }
  static ToolResult failure(std::string text) { return {false, std::move(text)}; }
};

}  // namespace varno
