// The chat session routes: the session list and detail, creation and deletion, rename, settings,
// message append, file attachment and the workspace listing. Handlers keep nothing between requests and
// may run on any worker at once; their database and file work is short and runs inline on the calling
// worker. Errors are thrown as varno::Error and answered with the 500 envelope by the route adapter.
#pragma once

#include <cstddef>

#include "api/app_state.h"
#include "http/message.h"

namespace varno {

// The body limit of the attachment route: the JSON form of a 26,214,400-byte file (34,952,536 base64
// characters) with room for its name and the object around both.
inline constexpr std::size_t kAttachBodyLimit = 36 * 1024 * 1024;
// The largest file an attachment may hold once decoded.
inline constexpr std::size_t kMaxAttachmentBytes = 26'214'400;

http::Response get_chat_sessions(const AppState& state, const http::Request& req);
http::Response create_chat_session(const AppState& state, const http::Request& req);
http::Response get_chat_session_detail(const AppState& state, const http::Request& req);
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
