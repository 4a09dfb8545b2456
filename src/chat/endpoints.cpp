#include "chat/endpoints.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "api/body_reader.h"
#include "api/envelope.h"
#include "base/error.h"
#include "base/text.h"
#include "base/time.h"
#include "base/uuid.h"
#include "chat/attachment_name.h"
#include "chat/base64.h"
#include "chat/records_json.h"
#include "chat/workspace_dir.h"
#include "chat/workspace_listing.h"
#include "db/database.h"
#include "platform/atomic_write.h"
#include "platform/contained_path.h"

namespace varno {

using json::defaulted;
using json::nullable;
using json::required;

const json::Record<CreateSessionBody>& json_record(json::Type<CreateSessionBody>) {
  using B = CreateSessionBody;
  static const json::Record<B> r{
      "CreateSessionBody",
      {nullable<&B::title>("title"), nullable<&B::modelId>("modelId"),
       nullable<&B::systemPrompt>("systemPrompt"), nullable<&B::temperature>("temperature"),
       nullable<&B::topP>("topP"), nullable<&B::maxTokens>("maxTokens"), nullable<&B::workspace>("workspace"),
       nullable<&B::webEnabled>("webEnabled"), nullable<&B::autoApprove>("autoApprove")}};
  return r;
}

const json::Record<RenameBody>& json_record(json::Type<RenameBody>) {
  static const json::Record<RenameBody> r{"RenameBody", {required<&RenameBody::title>("title")}};
  return r;
}

const json::Record<SettingsBody>& json_record(json::Type<SettingsBody>) {
  using B = SettingsBody;
  static const json::Record<B> r{
      "SettingsBody",
      {required<&B::systemPrompt>("systemPrompt"), required<&B::temperature>("temperature"),
       required<&B::topP>("topP"), required<&B::maxTokens>("maxTokens"), nullable<&B::modelId>("modelId"),
       defaulted<&B::workspace>("workspace"), defaulted<&B::webEnabled>("webEnabled"),
       defaulted<&B::autoApprove>("autoApprove")}};
  return r;
}

const json::Record<AppendMessageBody>& json_record(json::Type<AppendMessageBody>) {
  using B = AppendMessageBody;
  static const json::Record<B> r{"AppendMessageBody",
                                 {required<&B::role>("role"), required<&B::content>("content"),
                                  nullable<&B::reasoning>("reasoning"), defaulted<&B::tools>("tools")}};
  return r;
}

const json::Record<AttachBody>& json_record(json::Type<AttachBody>) {
  using B = AttachBody;
  static const json::Record<B> r{"AttachBody",
                                 {required<&B::name>("name"), required<&B::contentBase64>("contentBase64")}};
  return r;
}

namespace {

bool has_visible_text(const std::optional<std::string>& s) {
  return s && !trim_white_space(*s).empty();
}

}  // namespace

namespace {

// The list's body, written straight from the rows as they are read: no list of copies, no parse of the
// stored times. The body starts at the size of the last one, so a long list is written without
// regrowing it. `times_read` turns false when a stored time does not read (the time of `clock` is
// written in its place).
std::string session_list_body(Database& db, std::size_t last_size, UtcClock clock, bool& times_read) {
  std::string body;
  body.reserve(std::max<std::size_t>(last_size, 4096) + 1024);
  json::Writer w(body);
  begin_ok_body(w);
  w.begin_array();
  // The elements go straight into the body with their commas; the writer only closes the array.
  bool first = true;
  db.visit_chat_sessions([&](const ChatSessionSummaryView& s) {
    if (!first) body += ',';
    first = false;
    if (!append_chat_session_summary(body, s, clock)) times_read = false;
  });
  w.end_array();
  finish_ok_body(w);
  return body;
}

// The detail's body, written straight from the rows as they are read (no list of copies, no parse of
// the messages' stored times) into a text that starts at `size_hint`. `times_read` turns false when a
// message's stored time does not read (the time of `clock` is written in its place).
std::string session_detail_body(Database& db, const std::string& id, const ChatSession& session,
                                std::size_t size_hint, UtcClock clock, bool& times_read) {
  std::string body;
  body.reserve(std::max<std::size_t>(size_hint, 1024));
  json::Writer w(body);
  begin_ok_body(w);
  w.begin_object();
  write_chat_session_members(w, session);
  w.key("messages").begin_array();
  // The elements go straight into the body with their commas; the writer only closes the array.
  bool first = true;
  db.visit_chat_messages(id, [&](const ChatMessageView& m) {
    if (!first) body += ',';
    first = false;
    if (!append_chat_message(body, m, clock)) times_read = false;
  });
  w.end_array().end_object();
  finish_ok_body(w);
  return body;
}

}  // namespace

http::Response get_chat_sessions(const AppState& state, const http::Request&, ChatAnswers& answers) {
  // The body depends on the stored rows alone: it is built again only after a write to the file, unless
  // a stored time does not read (that time is the request's own).
  Database& db = *state.db;
  return http::json_response(200, kept_text(answers.session_list, db, {}, [&](std::size_t last_size) {
                               BuiltText built;
                               built.text = session_list_body(db, last_size, answers.clock, built.keep);
                               return built;
                             }));
}

std::optional<http::Response> kept_chat_sessions(const AppState& state, const http::Request&,
                                                 ChatAnswers& answers) {
  return current_kept_answer(answers.session_list, *state.db, {});
}

http::Response create_chat_session(const AppState& state, const http::Request& req) {
  auto body = read_json_body<CreateSessionBody>(req);
  const Timestamp now = now_utc();
  ChatSession s;
  s.id = new_uuid_v4();
  s.title = has_visible_text(body.title) ? std::move(*body.title) : std::string("New chat");
  s.model_id = std::move(body.modelId);
  s.system_prompt = body.systemPrompt.value_or("");
  s.temperature = body.temperature.value_or(0.7f);
  s.top_p = body.topP.value_or(0.95f);
  s.max_tokens = body.maxTokens.value_or(2048);
  if (has_visible_text(body.workspace)) s.workspace = std::move(body.workspace);
  s.web_enabled = body.webEnabled.value_or(false);
  s.auto_approve = body.autoApprove.value_or(false);
  s.created_at = now;
  s.updated_at = now;
  state.db->insert_chat_session(s);
  return respond_data(s);
}

http::Response get_chat_session_detail(const AppState& state, const http::Request& req,
                                       ChatAnswers& answers) {
  // The body depends on the stored rows alone: it is built again only after a write to the file, unless
  // a stored time does not read (that time is the request's own).
  Database& db = *state.db;
  const std::string& id = req.param("id");
  bool found = true;
  auto body = kept_text(answers.session_detail, db, id, [&](std::size_t last_size) {
    BuiltText built;
    auto session = db.get_chat_session(id, &built.keep, answers.clock);
    if (!session) {
      found = false;
      built.keep = false;
      return built;
    }
    // A chat only grows between writes: its last text's size (and a little) holds the new one.
    built.text = session_detail_body(db, id, *session, last_size + 1024, answers.clock, built.keep);
    if (built.text.capacity() - built.text.size() > built.text.size() / 4 + 4096) built.text.shrink_to_fit();
    return built;
  });
  if (!found) throw Error("session not found");
  return http::json_response(200, std::move(body));
}

std::optional<http::Response> kept_chat_session_detail(const AppState& state, const http::Request& req,
                                                       ChatAnswers& answers) {
  // Only found sessions are kept: a missing one is answered by the handler.
  return current_kept_answer(answers.session_detail, *state.db, req.param("id"));
}

http::Response delete_chat_session(const AppState& state, const http::Request& req) {
  state.db->delete_chat_session_with_messages(req.param("id"));
  return respond_ok_empty();
}

http::Response post_chat_session_rename(const AppState& state, const http::Request& req) {
  const std::string& id = req.param("id");
  auto body = read_json_body<RenameBody>(req);
  state.db->rename_chat_session(id, body.title);
  return respond_ok_empty();
}

http::Response post_chat_session_settings(const AppState& state, const http::Request& req) {
  const std::string& id = req.param("id");
  auto body = read_json_body<SettingsBody>(req);
  std::optional<std::string> workspace;
  if (has_visible_text(body.workspace)) workspace = std::move(body.workspace);
  state.db->update_chat_settings(id, body.systemPrompt, body.temperature, body.topP, body.maxTokens,
                                 body.modelId, workspace, body.webEnabled, body.autoApprove);
  return respond_ok_empty();
}

http::Response post_chat_session_message(const AppState& state, const http::Request& req) {
  const std::string& id = req.param("id");
  auto body = read_json_body<AppendMessageBody>(req);
  auto message = state.db->append_chat_message(id, body.role, body.content, body.reasoning, body.tools);
  std::string out;
  json::Writer w(out);
  begin_ok_body(w);
  write_chat_message(w, message);
  finish_ok_body(w);
  return http::json_response(200, std::move(out));
}

http::Response attach_chat_file(const AppState& state, const http::Request& req) {
  const std::string& id = req.param("id");
  auto body = read_json_body<AttachBody>(req, kAttachBodyLimit);

  auto decoded = decode_base64(body.contentBase64);
  if (decoded.error) throw Error("invalid base64: " + *decoded.error);
  body.contentBase64 = {};  // the text is no longer needed; keep one copy of the file in memory
  if (decoded.bytes.size() > kMaxAttachmentBytes) throw Error("attached file exceeds 25 MB");

  auto name = attachment_file_name(body.name);
  if (!name || name->empty() || *name == "." || *name == "..") throw Error("invalid file name");

  const auto folder = session_workspace_dir(*state.db, id);
  // The cleaned name is one component; path_inside still refuses NUL bytes and any way out of the folder.
  const auto target = platform::path_inside(folder, *name);
  if (!target || target->parent_path() != folder) throw Error("invalid file name");

  platform::write_file_atomically(*target, decoded.bytes);
  nlohmann::json reply{{"bytes", decoded.bytes.size()}, {"name", *name}};
  return respond_json_value(reply);
}

http::Response list_chat_workspace(const AppState& state, const http::Request& req) {
  const std::string& id = req.param("id");
  const auto folder = session_workspace_dir(*state.db, id);
  auto files = nlohmann::json::array();
  for (const auto& e : list_workspace(folder)) {
    files.push_back({{"bytes", e.bytes}, {"isDir", e.is_dir}, {"name", e.name}});
  }
  bool automatic = true;
  try {
    if (auto session = state.db->get_chat_session(id)) automatic = !is_usable_workspace(session->workspace);
  } catch (const std::exception&) {
    // An unreadable session counts as one without a setting of its own.
  }
  return respond_json_value({{"auto", automatic}, {"files", std::move(files)}});
}

}  // namespace varno
