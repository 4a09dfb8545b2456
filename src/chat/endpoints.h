// The chat session routes: the session list and detail, creation and deletion, rename, settings,
// message append, file attachment and the workspace listing. The list and the detail keep their answers
// between writes in the `ChatAnswers` their caller owns; the other handlers keep nothing. Handlers may
// run on any worker at once; their database and file work is short. Errors are thrown as varno::Error and
// answered with the 500 envelope by the route adapter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "api/app_state.h"
#include "api/kept_text.h"
#include "base/time.h"
#include "http/message.h"
#include "json/reader.h"

namespace varno {

// The request bodies of these routes, with their field tables for the body reader.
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

const json::Record<CreateSessionBody>& json_record(json::Type<CreateSessionBody>);
const json::Record<RenameBody>& json_record(json::Type<RenameBody>);
const json::Record<SettingsBody>& json_record(json::Type<SettingsBody>);
const json::Record<AppendMessageBody>& json_record(json::Type<AppendMessageBody>);
const json::Record<AttachBody>& json_record(json::Type<AttachBody>);

// The body limit of the attachment route: the JSON form of a 26,214,400-byte file (34,952,536 base64
// characters) with room for its name and the object around both.
inline constexpr std::size_t kAttachBodyLimit = 36 * 1024 * 1024;
// The largest file an attachment may hold once decoded.
inline constexpr std::size_t kMaxAttachmentBytes = 26'214'400;

// What the list and the detail keep between requests (the one list, the details of the last two sessions
// asked for: the window shows one at a time, each as long as its chat), and the clock their answers read
// for a stored time that does not read (such an answer is of its moment and never kept).
struct ChatAnswers {
  KeptText session_list{1};
  KeptText session_detail{2};
  UtcClock clock = now_utc;
};

// GET /api/chat/sessions: built from the rows, and kept until the next write.
http::Response get_chat_sessions(const AppState& state, const http::Request& req, ChatAnswers& answers);
// Its kept answer while nothing was written since it was built; none otherwise. Never builds or waits.
std::optional<http::Response> kept_chat_sessions(const AppState& state, const http::Request& req,
                                                 ChatAnswers& answers);
http::Response create_chat_session(const AppState& state, const http::Request& req);
// GET /api/chat/sessions/{id}, and its kept answer (as for the list).
http::Response get_chat_session_detail(const AppState& state, const http::Request& req, ChatAnswers& answers);
std::optional<http::Response> kept_chat_session_detail(const AppState& state, const http::Request& req,
                                                       ChatAnswers& answers);
http::Response delete_chat_session(const AppState& state, const http::Request& req);
http::Response post_chat_session_rename(const AppState& state, const http::Request& req);
http::Response post_chat_session_settings(const AppState& state, const http::Request& req);
http::Response post_chat_session_message(const AppState& state, const http::Request& req);
// Decodes the file, checks its size and name, and writes it into the session's workspace folder
// through a temporary file renamed into place. Answers {"bytes":n,"name":stored name}.
http::Response attach_chat_file(const AppState& state, const http::Request& req);
// {"auto":bool,"files":[{"bytes","isDir","name"}...]} for the session's workspace folder.
http::Response list_chat_workspace(const AppState& state, const http::Request& req);

}  // namespace varno
