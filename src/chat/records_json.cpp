/*
 * Turns chat records into JSON along two paths that have to agree key for key. Owned records go
 * through a json::Writer, while row views are appended straight to a string with keys and
 * punctuation spelled out as literals. A key that is added, renamed or moved on one path needs the
 * same change on the other: the detail route sends messages by the view path, and the append route
 * sends the new one through the writer.
 */
#include "chat/records_json.h"

namespace varno {

void write_chat_session_members(json::Writer& w, const ChatSession& s) {
  w.member("id", s.id)
      .member("title", s.title)
      .member("modelId", s.model_id)
      .member("systemPrompt", s.system_prompt)
      .member("temperature", s.temperature)
      .member("topP", s.top_p)
      .member("maxTokens", s.max_tokens)
      .member("workspace", s.workspace)
      .member("webEnabled", s.web_enabled)
      .member("autoApprove", s.auto_approve)
      .member("createdAt", s.created_at)
      .member("updatedAt", s.updated_at);
}

void write_json(json::Writer& w, const ChatSession& s) {
  w.begin_object();
  write_chat_session_members(w, s);
  w.end_object();
}

void write_json(json::Writer& w, const ChatSessionSummary& s) {
  w.begin_object()
      .member("id", s.id)
      .member("title", s.title)
      .member("modelId", s.model_id)
      .member("messageCount", s.message_count)
      .member("updatedAt", s.updated_at)
      .end_object();
}

bool append_chat_session_summary(std::string& out, const ChatSessionSummaryView& s, UtcClock clock) {
  out.append(R"({"id":)");
  json::append_quoted(out, s.id);
  out.append(R"(,"title":)");
  json::append_quoted(out, s.title);
  out.append(R"(,"modelId":)");
  json::append_quoted_or_null(out, s.model_id);
  out.append(R"(,"messageCount":)");
  json::append_int(out, s.message_count);
  out.append(R"(,"updatedAt":)");
  // The result is held until the brace is written, so an unreadable time still leaves a complete
  // object and shows only in the return value.
  const bool read = json::append_quoted_stored_time(out, s.updated_at_stored, clock);
  out += '}';
  return read;
}

bool append_chat_message(std::string& out, const ChatMessageView& m, UtcClock clock) {
  out.append(R"({"id":)");
  json::append_quoted(out, m.id);
  out.append(R"(,"sessionId":)");
  json::append_quoted(out, m.session_id);
  out.append(R"(,"role":)");
  json::append_quoted(out, m.role);
  out.append(R"(,"content":)");
  json::append_quoted(out, m.content);
  out.append(R"(,"reasoning":)");
  json::append_quoted_or_null(out, m.reasoning);
  out.append(R"(,"tools":)");
  json::append_quoted_or_null(out, m.tools);
  out.append(R"(,"ordinal":)");
  json::append_int(out, m.ordinal);
  out.append(R"(,"createdAt":)");
  // Same rule as in the summary: close the object first, then report whether the time was
  // readable, so the caller's array stays well formed either way.
  const bool read = json::append_quoted_stored_time(out, m.created_at_stored, clock);
  out += '}';
  return read;
}

void write_json(json::Writer& w, const ChatSessionDetail& d) {
  w.begin_object();
  // The helper opens no object of its own, so "messages" lands beside the session's keys instead
  // of around or below them.
  write_chat_session_members(w, d.session);
  w.member("messages", d.messages).end_object();
}

void write_chat_message(json::Writer& w, const ChatMessage& m) {
  w.begin_object()
      .member("id", m.id)
      .member("sessionId", m.session_id)
      .member("role", m.role)
      .member("content", m.content)
      .member("reasoning", m.reasoning)
      .member("tools", m.tools)
      .member("ordinal", m.ordinal)
      .member("createdAt", m.created_at)
      .end_object();
}

void write_json(json::Writer& w, const ChatMessage& m) {
  write_chat_message(w, m);
}

}  // namespace varno
