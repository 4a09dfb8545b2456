// The JSON bodies of the API's POST routes, as plain records (std::optional for members that may be
// absent), each with its field table, and the one body reader every handler calls last.
// The records are plain values; the reader works on the request it is given, from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "http/body_rules.h"
#include "http/message.h"
#include "json/reader.h"

namespace varno {

// POST /api/chat/sessions. Every member may be absent or null; the array form has all 9 positions.
struct CreateSessionBody {
  std::optional<std::string> title;
  std::optional<std::string> modelId;
  std::optional<std::string> systemPrompt;
  std::optional<float> temperature;
  std::optional<float> topP;
  std::optional<std::int64_t> maxTokens;
  std::optional<std::string> workspace;
  std::optional<bool> webEnabled;
  std::optional<bool> autoApprove;
};

// POST /api/chat/sessions/{id}/rename.
struct RenameBody {
  std::string title;
};

// POST /api/chat/sessions/{id}/settings. Array form: 5 to 8 elements.
struct SettingsBody {
  std::string systemPrompt;
  float temperature = 0;
  float topP = 0;
  std::int64_t maxTokens = 0;
  std::optional<std::string> modelId;
  std::optional<std::string> workspace;
  bool webEnabled = false;
  bool autoApprove = false;
};

// POST /api/chat/sessions/{id}/messages. Array form: 3 or 4 elements.
struct AppendMessageBody {
  std::string role;
  std::string content;
  std::optional<std::string> reasoning;
  std::optional<std::string> tools;
};

// POST /api/chat/sessions/{id}/files.
struct AttachBody {
  std::string name;
  std::string contentBase64;
};

// One turn of a conversation sent to the agent.
struct AgentTurn {
  std::string role;
  std::string content;
};

// POST /api/chat/agent. Array form: 1 to 10 elements.
struct AgentBody {
  std::vector<AgentTurn> messages;
  std::string systemPrompt;
  float temperature = 0.7f;
  float topP = 0.95f;
  std::int64_t maxTokens = 2048;
  std::optional<std::string> workspace;
  std::optional<std::string> sessionId;
  bool webEnabled = false;
  bool autoApprove = false;
  std::optional<std::string> selection;
};

// POST /api/tools/decision.
struct DecisionBody {
  std::string callId;
  bool approved = false;
};

// POST /api/downloads/start.
struct DownloadStartReq {
  std::string modelId;
  std::string quantLabel;
};

// POST /api/ollama/adopt. Array form: 2 or 3 elements.
struct OllamaAdoptReq {
  std::string name;
  std::string tag;
  std::optional<std::string> mode;
};

// POST /api/library/relocate.
struct RelocateReq {
  std::string path;
};

// POST /api/runtime/start. Array form: 5 to 7 elements.
struct RuntimeStartReq {
  std::string modelPath;
  std::string modelId;
  std::string quantLabel;
  std::int32_t nGpuLayers = 0;
  std::uint32_t contextLength = 0;
  std::optional<std::uint8_t> kvTypeBytes;
  std::vector<std::string> runtimeArgs;
};

// POST /api/runtime/benchmark.
struct BenchmarkReq {
  std::string modelId;
  std::string quantLabel;
  std::uint32_t contextLength = 0;
};

// POST /api/privacy/telemetry/toggle.
struct ToggleReq {
  bool enabled = false;
};

const json::Record<CreateSessionBody>& json_record(json::Type<CreateSessionBody>);
const json::Record<RenameBody>& json_record(json::Type<RenameBody>);
const json::Record<SettingsBody>& json_record(json::Type<SettingsBody>);
const json::Record<AppendMessageBody>& json_record(json::Type<AppendMessageBody>);
const json::Record<AttachBody>& json_record(json::Type<AttachBody>);
const json::Record<AgentTurn>& json_record(json::Type<AgentTurn>);
const json::Record<AgentBody>& json_record(json::Type<AgentBody>);
const json::Record<DecisionBody>& json_record(json::Type<DecisionBody>);
const json::Record<DownloadStartReq>& json_record(json::Type<DownloadStartReq>);
const json::Record<OllamaAdoptReq>& json_record(json::Type<OllamaAdoptReq>);
const json::Record<RelocateReq>& json_record(json::Type<RelocateReq>);
const json::Record<RuntimeStartReq>& json_record(json::Type<RuntimeStartReq>);
const json::Record<BenchmarkReq>& json_record(json::Type<BenchmarkReq>);
const json::Record<ToggleReq>& json_record(json::Type<ToggleReq>);

// The checks before parsing, in order: a JSON content type (else 415), then the size (else 413).
// Throws http::Rejection.
void check_json_body(const http::Request& req, std::size_t limit);
// The rejection for a reading fault: 400 for syntax, 422 for data.
http::Rejection body_rejection(const json::ReadError& e);

// The request's body as a T. Throws http::Rejection (415, 413, 400 or 422).
template <class T>
T read_json_body(const http::Request& req, std::size_t limit = http::kDefaultBodyLimit) {
  check_json_body(req, limit);
  try {
    return json::parse<T>(req.body);
  } catch (const json::ReadError& e) {
    throw body_rejection(e);
  }
}

// The request's body as one free JSON value (the preference body), with the same checks.
nlohmann::json read_json_value_body(const http::Request& req, std::size_t limit = http::kDefaultBodyLimit);

}  // namespace varno
