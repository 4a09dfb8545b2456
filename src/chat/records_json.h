// The JSON forms of the chat records: `ChatSession`, `ChatSessionSummary`, `ChatMessage` and the
// session detail (a session's keys followed by its messages). Keys in declared order, compact.
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "db/chat_message.h"
#include "db/chat_session.h"
#include "db/chat_session_summary.h"
#include "json/writer.h"

namespace varno {

// A session and its messages in ascending ordinal, the answer of the session detail route.
struct ChatSessionDetail {
  ChatSession session;
  std::vector<ChatMessage> messages;
};

void write_json(json::Writer& w, const ChatSession& s);
void write_json(json::Writer& w, const ChatSessionSummary& s);
// The same object from the row as the database holds it, appended to `out` in compact form with its
// keys as pre-formed text (the list route writes these, placing the commas between them). Returns false
// when its stored time does not read (the current time of `clock` is written).
bool append_chat_session_summary(std::string& out, const ChatSessionSummaryView& s, UtcClock clock = now_utc);
void write_json(json::Writer& w, const ChatSessionDetail& d);
void write_chat_message(json::Writer& w, const ChatMessage& m);
void write_json(json::Writer& w, const ChatMessage& m);
// The same object from the row as the database holds it, appended to `out` in compact form with its keys
// as pre-formed text. Returns false when its stored time does not read (the current time of `clock` is
// written).
bool append_chat_message(std::string& out, const ChatMessageView& m, UtcClock clock = now_utc);
// The twelve keys of the session, as members of the object `w` has open (the detail's object goes on
// with "messages").
void write_chat_session_members(json::Writer& w, const ChatSession& s);

}  // namespace varno
